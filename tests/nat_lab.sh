# The NAT lab: a host behind router A and a guest behind router B, each router one of the kinds
# of netns_router (full, prc, sym, bare), and an "internet" with coturn (STUN, and TURN with
# long-term credentials), the tracker and a web server. Sourced by the lab test and bench/nat.sh.
#
#   lab_init CORE              once: work dir, test file, TURN credentials, cleanup trap helpers
#   lab_pair HOST_KIND GUEST_KIND [RELAY_AT]
#                              builds the topology afresh, starts everything, starts the host and
#                              then the guest with the host's token (RELAY_AT: both, host or guest
#                              is started with --relay; both by default), fetches the test file through
#                              the guest's proxy and prints one line:
#     pair=HOST/GUEST ok=yes|no tunnel_s=T path=direct|relay:host|relay:guest|- mbps=M via_a=yes|no
#          [why=...]           (relay:host: through the host's relayed address, relay:guest: the guest's)
#                              returns 0 when the file arrived byte-exact and left through router A
#   lab_finish                 stops what the lab started and removes the namespaces
#
# Needs root, network namespaces, coturn (turnserver), python3 and curl.

LAB_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$LAB_HERE/netns_lib.sh"

LAB_STUN_NAMES="stun.cloudflare.com stun.l.google.com stun.nextcloud.com stun.stunprotocol.org"
LAB_HOST_ID=aaaaaaaa-1111-2222-3333-444444444444
LAB_GUEST_ID=bbbbbbbb-1111-2222-3333-444444444444
LAB_FILE_BYTES=${LAB_FILE_BYTES:-4000000}
LAB_PUNCH_TIMEOUT=${LAB_PUNCH_TIMEOUT:-30}
LAB_TURN_USER=vyrlab

lab_pids=()

lab_init() {  # CORE
  LAB_CORE=$(readlink -f "$1")
  LAB_WORK=$(mktemp -d /tmp/vyr-natlab.XXXXXX)
  mkdir -p "$LAB_WORK/www"
  head -c "$LAB_FILE_BYTES" /dev/urandom >"$LAB_WORK/www/big.bin"
  LAB_WANT=$(sha256sum <"$LAB_WORK/www/big.bin" | cut -d' ' -f1)
  # A fresh password for every run; it never appears on a command line of the node in the logs.
  LAB_TURN_PASS=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  # Nodes that know --relay get the lab's TURN server.
  LAB_RELAY_ARGS=()
  if "$LAB_CORE" --help 2>/dev/null | grep -q -- "--relay"; then
    LAB_RELAY_ARGS=(--relay "turn://$LAB_TURN_USER:$LAB_TURN_PASS@$INET_IP:3478")
  fi
}

lab_stop_processes() {
  local p
  for p in "${lab_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${lab_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  lab_pids=()
}

lab_finish() {
  lab_stop_processes
  netns_cleanup
  [ -n "${LAB_WORK:-}" ] && rm -rf "$LAB_WORK"
}

lab_wait_for() {  # file pattern seconds
  local f=$1 pat=$2 t=$3 i
  for ((i = 0; i < t * 20; i++)); do
    grep -q -- "$pat" "$f" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

lab_wait_tcp() {  # ns ip port seconds
  local i
  for ((i = 0; i < $4 * 20; i++)); do
    in_ns "$1" bash -c "exec 3<>/dev/tcp/$2/$3" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

lab_now() { date +%s.%N; }

# The internet of one pair: coturn, tracker, web server.
lab_internet() {
  local d=$1
  in_ns $NS_INET turnserver -n --listening-ip=$INET_IP --relay-ip=$INET_IP --listening-port=3478 \
    --min-port=49152 --max-port=65000 --lt-cred-mech --realm=vyr.lab \
    --user="$LAB_TURN_USER:$LAB_TURN_PASS" --no-tls --no-dtls --no-cli --no-tcp-relay \
    --pidfile="$d/turn.pid" --db="$d/turndb" --log-file=stdout --simple-log >"$d/turn.log" 2>&1 &
  lab_pids+=($!)
  in_ns $NS_INET "$LAB_CORE" --mode tracker --port 8080 >"$d/tracker.log" 2>&1 &
  lab_pids+=($!)
  in_ns $NS_INET python3 -m http.server 8000 --bind $INET_IP --directory "$LAB_WORK/www" \
    >"$d/web.log" 2>&1 &
  lab_pids+=($!)
  lab_wait_tcp $NS_INET $INET_IP 8080 10 && lab_wait_tcp $NS_INET $INET_IP 8000 10 && lab_wait_udp 3478 10
}

lab_wait_udp() {  # port seconds: a UDP socket of the internet listens there
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    in_ns $NS_INET ss -Hlnu "sport = :$1" | grep -q . && return 0
    sleep 0.05
  done
  return 1
}

lab_pair() {  # HOST_KIND GUEST_KIND [RELAY_AT: both (default), host or guest: who gets --relay]
  local hk=$1 gk=$2 at=${3:-both} d="$LAB_WORK/$1-$2" tag=""
  [ "$at" = both ] || { tag="@$at"; d="$d$tag"; }
  local host_relay=() guest_relay=()
  [ "$at" = guest ] || host_relay=("${LAB_RELAY_ARGS[@]}")
  [ "$at" = host ] || guest_relay=("${LAB_RELAY_ARGS[@]}")
  mkdir -p "$d"
  lab_stop_processes
  ROUTER_A=$hk ROUTER_B=$gk netns_setup "$LAB_STUN_NAMES"

  local ok=no tunnel=- path=- mbps=- via_a=no why=""
  report() {
    echo "pair=$hk/$gk$tag ok=$ok tunnel_s=$tunnel path=$path mbps=$mbps via_a=$via_a${why:+ why=$why}"
  }
  if ! lab_internet "$d"; then why=internet; report; return 1; fi

  local tracker=http://$INET_IP:8080
  in_ns $NS_A "$LAB_CORE" --mode host --port 9443 --node-id $LAB_HOST_ID --secret lab-secret \
    --tracker-host $tracker "${host_relay[@]}" >"$d/host.log" 2>&1 &
  lab_pids+=($!)
  if ! lab_wait_for "$d/host.log" "^\[TOKEN\] [A-Za-z0-9+/=]*$" 20; then why=no-token; report; return 1; fi
  local token
  token=$(grep -E '^\[TOKEN\] [A-Za-z0-9+/=]+$' "$d/host.log" | tail -n 1 | cut -d' ' -f2)

  local t0 t1
  t0=$(lab_now)
  in_ns $NS_B "$LAB_CORE" --token "$token" --node-id $LAB_GUEST_ID --tracker-host $tracker \
    --punch-timeout "$LAB_PUNCH_TIMEOUT" --socks-serve 1080 "${guest_relay[@]}" \
    >"$d/guest.log" 2>&1 &
  lab_pids+=($!)
  if ! lab_wait_for "$d/guest.log" "\[PUNCH\] Success\|\[PUNCH\] Failed" $((LAB_PUNCH_TIMEOUT + 10)) ||
     ! grep -q "\[PUNCH\] Success" "$d/guest.log"; then
    why=no-tunnel; report; return 1
  fi
  t1=$(lab_now)
  tunnel=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
  # Whose relayed address carries the tunnel: the host's (the token's second contact) or the guest's.
  if grep -q "^\[RELAY\] tunnel through the host's" "$d/guest.log"; then path=relay:host
  elif grep -q "^\[RELAY\] tunnel through" "$d/guest.log"; then path=relay:guest
  else path=direct; fi
  if ! lab_wait_for "$d/guest.log" "UDP-first" 10; then why=no-proxy; report; return 1; fi

  local speed got
  speed=$(in_ns $NS_B curl -sS --max-time 120 --socks5-hostname 127.0.0.1:1080 \
    -o "$d/got.bin" -w '%{speed_download}' "http://$INET_IP:8000/big.bin" 2>"$d/curl.err") || true
  got=$(sha256sum <"$d/got.bin" 2>/dev/null | cut -d' ' -f1)
  if [ "$got" != "$LAB_WANT" ]; then why=body-differs; report; return 1; fi
  mbps=$(awk -v s="${speed:-0}" 'BEGIN { printf "%.1f", s * 8 / 1e6 }')
  if grep "GET /big.bin" "$d/web.log" | grep -q "^$RA_WAN "; then via_a=yes; fi
  if [ "$via_a" != yes ]; then why=not-via-router-a; report; return 1; fi
  if grep -q "^\[RELAY\] direct path" "$d/guest.log"; then path=direct; fi
  # The TURN password is on the nodes' command lines and nowhere in their output.
  if grep -qF -- "$LAB_TURN_PASS" "$d/host.log" "$d/guest.log"; then why=password-logged; report; return 1; fi
  ok=yes
  report
}

# Prints the logs of one pair (for a failing test).
lab_pair_logs() {  # HOST_KIND GUEST_KIND [RELAY_AT]
  local f tag=""
  [ "${3:-both}" = both ] || tag="@$3"
  for f in "$LAB_WORK/$1-$2$tag"/*.log; do echo "== $f"; tail -n 30 "$f"; done
}
