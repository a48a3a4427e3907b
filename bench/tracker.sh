#!/usr/bin/env bash
# Requests per second of the tracker beside nginx serving the same answers as static files.
#
# Starts `vyr_core --mode tracker` on a free loopback port, registers 100 nodes, saves the answers
# of GET /health and GET /nodes, and has nginx serve those two files. Then wrk loads each URL of
# each server in turn, in this one run, with many short connections: every request carries
# "Connection: close", so each connection carries exactly one request (the way nodes use the
# tracker). Prints one table.
#
# The two servers take turns, ROUNDS times per URL, and each figure is the median of its rounds, so
# that other load on the machine falls on both alike.
#
# Environment: VYR_CORE (path of vyr_core, default build/core/vyr_core), DURATION (seconds per
# measurement, default 5), ROUNDS (default 3), CONNECTIONS (default 64), THREADS (wrk threads,
# default 2), NGINX_WORKERS (default: one per processor, like the tracker's runtime).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
core=${VYR_CORE:-$root/build/core/vyr_core}
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
workers=${NGINX_WORKERS:-$(nproc)}
nodes=100

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
[ -x "$core" ] || { echo "bench: $core not found; build vyr_core or set VYR_CORE" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers may run as another user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_for() {  # url log
  for _ in $(seq 100); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "bench: $1 does not answer" >&2
  cat "$2" >&2
  exit 1
}

# --- the tracker, with 100 registered nodes ---
tport=$(free_port)
"$core" --mode tracker --port "$tport" >"$work/tracker.log" 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$tport/health" "$work/tracker.log"
for i in $(seq 1 $nodes); do
  id=$(printf '%08d-1111-2222-3333-%012d' "$i" "$i")
  curl -fs -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"nodeId\":\"$id\",\"host\":\"10.0.$(($i / 256)).$(($i % 256))\",\"port\":9443,\"punch_port\":$((40000 + i)),\"external_ip\":\"203.0.113.$(($i % 256))\",\"secret\":null,\"role\":\"host\",\"nat\":\"unknown\"}" \
    "http://127.0.0.1:$tport/register"
done
mkdir -p "$work/www"
curl -fs -o "$work/www/health" "http://127.0.0.1:$tport/health"
curl -fs -o "$work/www/nodes" "http://127.0.0.1:$tport/nodes"
listed=$(python3 -c "import json,sys; print(len(json.load(open('$work/www/nodes'))))")
[ "$listed" = "$nodes" ] || { echo "bench: tracker lists $listed nodes, expected $nodes" >&2; exit 1; }

# --- nginx with the same two answers as static files ---
nport=$(free_port)
cat >"$work/nginx.conf" <<EOF
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$nport backlog=4096;
    root $work/www;
    default_type application/json;
    location = /health { try_files /health =404; }
    location = /nodes { try_files /nodes =404; }
  }
}
EOF
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf" -e "$work/nginx-error.log" >/dev/null 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$nport/health" "$work/nginx-error.log"
cmp -s <(curl -fs "http://127.0.0.1:$nport/nodes") "$work/www/nodes" || { echo "bench: nginx serves another body" >&2; exit 1; }

# --- measurements ---
rps() {  # url -> requests per second
  wrk -t"$threads" -c"$connections" -d"${duration}s" -H 'Connection: close' "$1" 2>&1 |
    awk '/^Requests\/sec:/ { printf "%.0f", $2 } /Socket errors/ { print "  (" $0 ")" > "/dev/stderr" }'
}

median() { tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "tracker vs nginx: $connections connections, one request each (Connection: close),"
echo "median of $rounds alternating runs of ${duration}s; wrk $threads threads, nginx $workers workers, $(nproc) processors;"
echo "/nodes lists $nodes nodes ($(stat -c %s "$work/www/nodes") bytes)"
printf '%-14s %14s %14s %10s\n' "request" "tracker req/s" "nginx req/s" "ratio"
for path in /health /nodes; do
  ts=() ns=()
  for _ in $(seq "$rounds"); do
    ts+=("$(rps "http://127.0.0.1:$tport$path")")
    ns+=("$(rps "http://127.0.0.1:$nport$path")")
  done
  t=$(echo "${ts[*]}" | median)
  n=$(echo "${ns[*]}" | median)
  ratio=$(python3 -c "print(f'{100*$t/$n:.0f}%' if $n else 'n/a')")
  printf '%-14s %14s %14s %10s   (runs: tracker %s; nginx %s)\n' "GET $path" "$t" "$n" "$ratio" "${ts[*]}" "${ns[*]}"
done
