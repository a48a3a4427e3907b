#!/usr/bin/env bash
# How fast the tracker answers GET /health while slow clients (slowloris) hold connections open.
#
# Starts `vyr_core --mode tracker` on a free loopback port. For each count of slow clients, opens
# that many connections that send half a request head and then nothing, and while they are open
# times REQUESTS health checks, one connection each, one after another. Prints one table: the
# answer times (median, 99th percentile, slowest), how many health checks went unanswered, how many
# slow connections the tracker had ended by then (it ends the oldest beyond its bound of 4096),
# and the tracker's resident memory.
#
# Environment: VYR_CORE (path of vyr_core, default build/core/vyr_core), COUNTS (slow clients per
# row, default "0 1000 5000"), REQUESTS (health checks per row, default 200).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
core=${VYR_CORE:-$root/build/core/vyr_core}
counts=${COUNTS:-0 1000 5000}
requests=${REQUESTS:-200}

command -v python3 >/dev/null || { echo "bench: python3 is missing" >&2; exit 1; }
[ -x "$core" ] || { echo "bench: $core not found; build vyr_core or set VYR_CORE" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
"$core" --mode tracker --port "$port" >"$work/tracker.log" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/tracker.log" && break; sleep 0.05; done

echo "tracker /health with slow clients holding connections: $requests checks per row, $(nproc) processors"
printf '%-14s %10s %10s %10s %12s %14s %12s\n' "slow clients" "median ms" "p99 ms" "max ms" "unanswered" "slow ended" "tracker RSS"
for n in $counts; do
  python3 - "$port" "$n" "$requests" "$pid" <<'PY'
import socket, sys, time
port, n, requests, pid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
slow = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /health HTTP/1.1\r\nX-Slow: ")
    slow.append(s)
times, unanswered = [], 0
for _ in range(requests):
    start = time.perf_counter()
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=5)
        c.sendall(b"GET /health HTTP/1.1\r\n\r\n")
        got = b""
        while True:
            piece = c.recv(4096)
            if not piece:
                break
            got += piece
        c.close()
        if not got.endswith(b"ok"):
            unanswered += 1
            continue
    except OSError:
        unanswered += 1
        continue
    times.append((time.perf_counter() - start) * 1000)
ended = 0
for s in slow:
    s.setblocking(False)
    try:
        if s.recv(1) == b"":
            ended += 1
    except BlockingIOError:
        pass
    except OSError:
        ended += 1
rss = "?"
with open(f"/proc/{pid}/status") as f:
    for line in f:
        if line.startswith("VmRSS:"):
            rss = f"{int(line.split()[1]) // 1024} MiB"
times.sort()
pick = lambda q: times[min(len(times) - 1, int(q * len(times)))] if times else float("nan")
print(f"{n:<14} {pick(0.5):10.2f} {pick(0.99):10.2f} {(times[-1] if times else float('nan')):10.2f} "
      f"{unanswered:12} {ended:14} {rss:>12}")
for s in slow:
    s.close()
PY
done
