#!/usr/bin/env bash
# A working tunnel on this machine: builds vyr_core, then starts a tracker, a host and a guest
# holding the host's invite token, all on loopback. The guest's proxy stays on 127.0.0.1:10501 and
# every connection through it leaves through the host. Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."

PROXY_PORT=${PROXY_PORT:-10501}
TRACKER_PORT=${TRACKER_PORT:-18080}
HOST_PORT=${HOST_PORT:-19443}
WEB_PORT=${WEB_PORT:-18000}

bash scripts/setup.sh
echo "demo: building vyr_core..."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target vyr_core >/dev/null
CORE=$PWD/build/core/vyr_core

RUN=$(mktemp -d /tmp/vyr-demo.XXXXXX)
pids=()
stop_all() {
  trap - EXIT INT TERM
  echo
  echo "demo: stopping"
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$RUN"
  exit 0
}
trap stop_all EXIT INT TERM

wait_for() {  # file pattern seconds
  for _ in $(seq $(($3 * 10))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: gave up waiting for '$2'; the log says:" >&2
  cat "$1" >&2
  exit 1
}

uuid() { cat /proc/sys/kernel/random/uuid; }
SECRET=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

echo "demo: tracker on 127.0.0.1:$TRACKER_PORT"
"$CORE" --mode tracker --port "$TRACKER_PORT" >"$RUN/tracker.log" 2>&1 &
pids+=($!)
sleep 0.3

echo "demo: host on UDP port $HOST_PORT"
"$CORE" --mode host --port "$HOST_PORT" --node-id "$(uuid)" --secret "$SECRET" \
  --tracker-host "http://127.0.0.1:$TRACKER_PORT" --advertise 127.0.0.1 >"$RUN/host.log" 2>&1 &
pids+=($!)
wait_for "$RUN/host.log" '^\[TOKEN\] [A-Za-z0-9+/=]*$' 30
TOKEN=$(grep -E '^\[TOKEN\] [A-Za-z0-9+/=]+$' "$RUN/host.log" | tail -n 1 | cut -d' ' -f2)
echo "demo: the host's invite token: ${TOKEN:0:24}... (${#TOKEN} characters)"

echo "demo: guest with the token, proxy on 127.0.0.1:$PROXY_PORT"
"$CORE" --token "$TOKEN" --node-id "$(uuid)" --tracker-host "http://127.0.0.1:$TRACKER_PORT" \
  --advertise 127.0.0.1 --socks-serve "$PROXY_PORT" >"$RUN/guest.log" 2>&1 &
pids+=($!)
wait_for "$RUN/guest.log" 'UDP-first' 40
grep -E '^\[PUNCH\] Success|^\[UI-PEER\]' "$RUN/guest.log" | sed 's/^/demo: guest: /'

# A small web site on this machine to fetch through the tunnel.
mkdir -p "$RUN/www"
echo "Hello through the VYR tunnel" >"$RUN/www/index.html"
python3 -m http.server "$WEB_PORT" --bind 127.0.0.1 --directory "$RUN/www" >"$RUN/web.log" 2>&1 &
pids+=($!)
sleep 0.5
echo "demo: fetching http://127.0.0.1:$WEB_PORT/ through the proxy:"
curl -sS --max-time 20 --socks5-hostname "127.0.0.1:$PROXY_PORT" "http://127.0.0.1:$WEB_PORT/" | sed 's/^/    /'
grep -m1 'UDP tunnel' "$RUN/guest.log" | sed 's/^/demo: guest: /' || true

cat <<USAGE

The tunnel is up. Use it from another terminal:
    curl --socks5-hostname 127.0.0.1:$PROXY_PORT http://example.com/
    curl --proxy http://127.0.0.1:$PROXY_PORT http://example.com/
or set 127.0.0.1:$PROXY_PORT as the SOCKS5 proxy of a browser.
Logs: $RUN/{tracker,host,guest}.log
Press Ctrl-C to stop.
USAGE
while :; do sleep 1; done
