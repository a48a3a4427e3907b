#!/usr/bin/env bash
# End to end through two NATs: a host behind router A, a guest behind router B, and an "internet"
# with a real STUN server (coturn), the tracker and a web server. The guest fetches a
# multi-megabyte file through its SOCKS5 port and through its HTTP proxy; the bytes must arrive
# exactly and the web server must see the requests come from the host's NAT address.
# Usage: e2e_nat.sh /path/to/vyr_core          (root; cleans up after itself, also on failure)
set -euo pipefail

CORE=$(readlink -f "$1")
if [ "$(id -u)" -ne 0 ] || ! ip netns list >/dev/null 2>&1; then
  echo "e2e: needs root and network namespaces; skipped"
  exit 77
fi
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/netns_lib.sh"
# The node's built-in STUN server names; inside the sites they resolve to the internet namespace.
STUN_NAMES=${STUN_NAMES:?set by the test registration}

WORK=$(mktemp -d /tmp/vyr-e2e.XXXXXX)
pids=()
finish() {
  local rc=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  netns_cleanup
  if [ $rc -ne 0 ]; then
    echo "---- logs ----"
    for f in "$WORK"/*.log; do echo "== $f"; tail -n ${E2E_TAIL:-40} "$f"; done
  fi
  rm -rf "$WORK"
  exit $rc
}
trap finish EXIT INT TERM

wait_for() {  # file pattern seconds
  local f=$1 pat=$2 t=$3
  for _ in $(seq $((t * 10))); do
    grep -q -- "$pat" "$f" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$pat' in $f" >&2
  return 1
}

netns_setup "$STUN_NAMES"

# The internet: STUN, tracker, web server.
in_ns $NS_INET turnserver -n --listening-ip=$INET_IP --listening-port=3478 --stun-only \
  --no-tls --no-dtls --no-cli --log-file=stdout --simple-log >"$WORK/stun.log" 2>&1 &
pids+=($!)
in_ns $NS_INET "$CORE" --mode tracker --port 8080 >"$WORK/tracker.log" 2>&1 &
pids+=($!)
mkdir -p "$WORK/www"
head -c 6000000 /dev/urandom >"$WORK/www/big.bin"
in_ns $NS_INET python3 -m http.server 8000 --bind $INET_IP --directory "$WORK/www" >"$WORK/web.log" 2>&1 &
pids+=($!)
wait_for "$WORK/tracker.log" "" 1 || true
sleep 1

TRACKER=http://$INET_IP:8080
HOST_ID=aaaaaaaa-1111-2222-3333-444444444444
GUEST_ID=bbbbbbbb-1111-2222-3333-444444444444

# The host behind NAT A.
in_ns $NS_A "$CORE" --mode host --port 9443 --node-id $HOST_ID --secret e2e-secret \
  --tracker-host $TRACKER >"$WORK/host.log" 2>&1 &
pids+=($!)
wait_for "$WORK/host.log" "^\[TOKEN\] [A-Za-z0-9+/=]*$" 20
grep -q "punch_port=9443 (external $RA_WAN)" "$WORK/host.log"
TOKEN=$(grep -E '^\[TOKEN\] [A-Za-z0-9+/=]+$' "$WORK/host.log" | tail -n 1 | cut -d' ' -f2)

# The guest behind NAT B, with the host's token.
in_ns $NS_B "$CORE" --token "$TOKEN" --node-id $GUEST_ID --tracker-host $TRACKER \
  --socks-serve 1080 >"$WORK/guest.log" 2>&1 &
pids+=($!)
wait_for "$WORK/guest.log" "\[PUNCH\] Success" 30
wait_for "$WORK/guest.log" "UDP-first" 10
grep -q "\[UDP\] my external $RB_WAN:" "$WORK/guest.log"

want=$(sha256sum <"$WORK/www/big.bin" | cut -d' ' -f1)
fetch() {  # curl proxy args...
  in_ns $NS_B curl -sS --max-time 120 "$@" -o "$WORK/got.bin" "http://$INET_IP:8000/big.bin"
  local got
  got=$(sha256sum <"$WORK/got.bin" | cut -d' ' -f1)
  [ "$got" = "$want" ] || { echo "body differs through $*" >&2; return 1; }
}
fetch --socks5-hostname 127.0.0.1:1080
fetch --proxy http://127.0.0.1:1080

# Both fetches left through the host's NAT address, and went as UDP flows.
[ "$(grep -c "\"GET /big.bin HTTP/1.1\" 200" "$WORK/web.log")" -eq 2 ]
[ "$(grep "GET /big.bin" "$WORK/web.log" | grep -vc "^$RA_WAN ")" -eq 0 ]
grep -q "\[SOCKS5\] UDP tunnel" "$WORK/guest.log"
echo "e2e: 2 passed, 0 failed"
