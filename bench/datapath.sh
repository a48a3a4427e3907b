#!/usr/bin/env bash
# What one download through the tunnel costs each end, per MB moved: context switches, system
# calls (the busiest ones by name), mallocs, and CPU seconds per GB. Given two builds, they take
# turns round by round in one sitting (loopback figures swing with the machine's load), and the
# table shows the median of each build's rounds side by side.
# Usage: bench/datapath.sh [mb] [rounds] [core_a] [core_b]   (root: perf counts the nodes' calls)
#   mb: size of the one download (default 256); core_a defaults to build/core/vyr_core.
#   Mallocs are counted with a uprobe on the C library's malloc (perf probe), added when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/pair.sh
MB=${1:-256}
ROUNDS=${2:-3}
A=${3:-$PWD/build/core/vyr_core}
B=${4:-}
for tool in nginx curl perf python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "needs $tool"; exit 1; }
done
LIBC=$(ldd "$A" | awk '/libc\.so/ {print $3}')
perf probe -l 2>/dev/null | grep -q 'probe_libc:malloc ' || perf probe -q -x "$LIBC" -a malloc
CALLS=(futex epoll_wait epoll_ctl recvmmsg sendmmsg recvfrom sendto recvmsg sendmsg timerfd_settime read write writev)
EVENTS="context-switches,raw_syscalls:sys_enter,probe_libc:malloc"
for c in "${CALLS[@]}"; do EVENTS+=",syscalls:sys_enter_$c"; done

W=$(mktemp -d /tmp/vyr-datapath.XXXXXX)
pids=()
nodes=()
cleanup() {
  for p in "${pids[@]}" "${nodes[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

WEB=$(port)
mkdir -p "$W/www" "$W/nginx"
head -c $((MB * 1048576)) /dev/urandom >"$W/www/f.bin"
WANT=$(sha256sum <"$W/www/f.bin" | cut -d' ' -f1)
web_conf "$W" "127.0.0.1:$WEB"
nginx -c "$W/nginx/nginx.conf" -p "$W/nginx" &
pids+=($!)

cpu_s() { awk '{print ($14 + $15)}' "/proc/$1/stat"; }
# One round with one build: a fresh host and guest, one download as it is (speed and CPU time),
# then one under perf stat (the counts; the malloc probe slows the nodes down); appends
# "name=value" pairs per MB for the host and the guest to $W/rounds.
round() {  # core label
  local core=$1 label=$2 hostp proxy host guest
  hostp=$(port); proxy=$(port)
  vyr_pair "$core" "$hostp" "$proxy" "$W/host.log" "$W/guest.log"
  host=$PAIR_HOST; guest=$PAIR_GUEST
  nodes=($host $guest)
  local c0h c0g c1h c1g t0 t1
  c0h=$(cpu_s $host); c0g=$(cpu_s $guest)
  rm -f "$W/got.bin"
  t0=$(date +%s.%N)
  curl -sS --max-time 600 --socks5-hostname "127.0.0.1:$proxy" -o "$W/got.bin" \
    "http://127.0.0.1:$WEB/f.bin" || true
  t1=$(date +%s.%N)
  c1h=$(cpu_s $host); c1g=$(cpu_s $guest)
  local ok=0
  [ -f "$W/got.bin" ] && [ "$(sha256sum <"$W/got.bin" | cut -d' ' -f1)" = "$WANT" ] && ok=1
  perf stat -x, -e "$EVENTS" -p $host -o "$W/host.stat" &
  local ph=$!
  perf stat -x, -e "$EVENTS" -p $guest -o "$W/guest.stat" &
  local pg=$!
  sleep 0.5
  rm -f "$W/got.bin"
  curl -sS --max-time 600 --socks5-hostname "127.0.0.1:$proxy" -o "$W/got.bin" \
    "http://127.0.0.1:$WEB/f.bin" || true
  # (perf may have ended by itself, and a node that crashed is gone already: the round goes on.)
  kill -INT $ph $pg 2>/dev/null || true; wait $ph $pg 2>/dev/null || true
  kill $host $guest 2>/dev/null || echo "a node ended before the round did" >&2
  wait $host $guest 2>/dev/null || true
  nodes=()
  [ -f "$W/got.bin" ] && [ "$(sha256sum <"$W/got.bin" | cut -d' ' -f1)" = "$WANT" ] || ok=0
  python3 - "$W" "$MB" "$label" "$ok" "$t0" "$t1" "$c0h" "$c1h" "$c0g" "$c1g" <<'PY' >>"$W/rounds"
import sys
w, mb, label, ok = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
t0, t1, c0h, c1h, c0g, c1g = map(float, sys.argv[5:])
tick = 100.0
out = [label, f"ok={ok}", f"MB/s={mb / (t1 - t0):.1f}",
       f"CPU s/GB={((c1h - c0h) + (c1g - c0g)) / tick / (mb / 1024):.2f}"]
for end in ("host", "guest"):
    for line in open(f"{w}/{end}.stat"):
        f = line.strip().split(",")
        if len(f) < 3 or not f[0].replace(".", "").isdigit():
            continue
        name = f[2].replace("syscalls:sys_enter_", "").replace("raw_syscalls:sys_enter", "syscalls") \
                   .replace("probe_libc:malloc", "mallocs")
        out.append(f"{end} {name}={float(f[0]) / mb:.0f}")
print("\t".join(out))
PY
}

for r in $(seq "$ROUNDS"); do
  if [ -z "$B" ]; then round "$A" A
  elif [ $((r % 2)) = 1 ]; then round "$A" A; round "$B" B
  else round "$B" B; round "$A" A
  fi
done

python3 - "$W/rounds" "$MB" "$ROUNDS" "$A" "$B" <<'PY'
import statistics, sys
path, mb, rounds, a, b = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
runs = {}
for line in open(path):
    f = line.rstrip("\n").split("\t")
    d = runs.setdefault(f[0], {})
    for kv in f[1:]:
        k, v = kv.rsplit("=", 1)
        d.setdefault(k, []).append(float(v))
labels = [l for l in ("A", "B") if l in runs]
print(f"One {mb} MB download over loopback, median of {rounds} rounds; per MB unless named")
print(f"A = {a}" + (f"\nB = {b}" if b else ""))
print(f"{'':<28}" + "".join(f"{l:>12}" for l in labels) + ("   B/A" if len(labels) == 2 else ""))
for k in runs[labels[0]]:
    vals = [statistics.median(runs[l].get(k, [0])) for l in labels]
    row = f"{k:<28}" + "".join(f"{v:>12.1f}" if k in ("MB/s", "CPU s/GB") else f"{v:>12.0f}" for v in vals)
    if len(vals) == 2 and vals[0]:
        row += f"   {vals[1] / vals[0]:.2f}"
    if k == "ok":
        row = f"{'byte-exact':<28}" + "".join(f"{int(sum(runs[l]['ok'])):>9}/{len(runs[l]['ok'])}" for l in labels)
    print(row)
PY
