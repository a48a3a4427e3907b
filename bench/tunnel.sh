#!/usr/bin/env bash
# Throughput of the tunnel over loopback with 1, 8 and 64 parallel downloads, beside a direct TCP
# download and an SSH SOCKS tunnel (ssh -D) in the same run; every download is checked by SHA-256.
# The three paths take turns in each round; the table shows the median of the rounds, the ratio
# to ssh -D, then long downloads (a gigabyte over 8 and over 64 at once), 100 parallel downloads
# through one guest, 2000 short downloads (connections a second, and processor time per
# connection), memory (RSS, PSS and private; idle, with 100 open flows, idle again after the
# downloads, and --help), wake-ups a second of the idle processes, and CPU seconds per GB moved
# for both ends of VYR and of ssh.
# bench/memory.sh shows what the idle figures are made of, mapping by mapping.
# Usage: bench/tunnel.sh [total_mb] [rounds]   (needs a built build/core/vyr_core; root for sshd)
#   VYR_BENCH_KEEP=1 keeps the work directory (the nodes' logs) and says where it is.
#   total_mb: bytes moved per measurement, split across the parallel downloads (default 64)
#   VYR_BENCH_LONG_MB (default 1024): bytes moved per long measurement, split across 8 or 64
#   parallel downloads (128 or 16 MB each at the default), which show the data path with many
#   flows apart from what opening each connection costs: 64 downloads of 1 MB are as much
#   opening connections as moving bytes.
#   CORE_BEFORE=path/to/another/vyr_core adds a second VYR tunnel from that build, which takes its
#   turn in every round beside the others: two builds compared in one run, under the same load.
#   VYR_BENCH_CPUS=0,1 runs the whole benchmark (origin, nodes, sshd, ssh, curl) on those
#   processors alone: a machine of two processors on a larger one, where the nodes, the origin and
#   curl compete for them as they do on a small machine.
#   VYR_BENCH_LO_RPS=7ffc steers loopback's receive processing to those processors (a hexadecimal
#   mask, as /sys/class/net/lo/queues/rx-0/rps_cpus takes it; root), as a network card's queues
#   spread it over a machine's processors. Without it the sending thread itself delivers each
#   packet on loopback: a node's read that opens a target's receive window also runs the origin's
#   sending of its next segments, and each UDP send the peer's receiving. The mask before is put
#   back at exit.
set -euo pipefail
if [ -n "${VYR_BENCH_CPUS:-}" ] && [ -z "${VYR_BENCH_PINNED:-}" ]; then
  VYR_BENCH_PINNED=1 exec taskset -c "$VYR_BENCH_CPUS" "$0" "$@"
fi
cd "$(dirname "$0")/.."
. bench/sshd.sh
. bench/pair.sh
TOTAL_MB=${1:-64}
ROUNDS=${2:-3}
CORE=${CORE:-$PWD/build/core/vyr_core}
[ -x "$CORE" ] || { echo "build vyr_core first (cmake --build build --target vyr_core)"; exit 1; }
BEFORE=${CORE_BEFORE:-}
[ -z "$BEFORE" ] || [ -x "$BEFORE" ] || { echo "CORE_BEFORE is not an executable: $BEFORE"; exit 1; }
for tool in nginx curl sshd ssh python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "needs $tool"; exit 1; }
done

W=$(mktemp -d /tmp/vyr-bench.XXXXXX)
pids=()
RPS_FILE=/sys/class/net/lo/queues/rx-0/rps_cpus
RPS_BEFORE=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true
  [ -z "$RPS_BEFORE" ] || echo "$RPS_BEFORE" >"$RPS_FILE"
  if [ -n "${VYR_BENCH_KEEP:-}" ]; then echo "kept $W" >&2; else rm -rf "$W"; fi
}
trap cleanup EXIT
if [ -n "${VYR_BENCH_LO_RPS:-}" ]; then
  RPS_BEFORE=$(cat "$RPS_FILE")
  echo "$VYR_BENCH_LO_RPS" >"$RPS_FILE" || { echo "cannot set $RPS_FILE"; exit 1; }
fi

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
WEB=$(port); HOSTP=$(port); PROXY=$(port); SSHP=$(port); SSHD_SOCKS=$(port); HOSTP2=$(port); PROXY2=$(port)

# A web server with one file per parallelism: N downloads of TOTAL_MB/N each.
mkdir -p "$W/www" "$W/nginx" "$W/got"
for n in 1 8 64; do
  head -c $((TOTAL_MB * 1048576 / n)) /dev/urandom >"$W/www/f$n.bin"
done
head -c 1048576 /dev/urandom >"$W/www/f100.bin"
LONG_MB=${VYR_BENCH_LONG_MB:-1024}
for n in 8 64; do
  head -c $((LONG_MB * 1048576 / n)) /dev/urandom >"$W/www/long$n.bin"
done
head -c 1024 /dev/urandom >"$W/www/small.bin"
web_conf "$W" "127.0.0.1:$WEB backlog=1024"
nginx -c "$W/nginx/nginx.conf" -p "$W/nginx" &
pids+=($!)

# The tunnel: a host, and a guest that punches it directly and serves the proxy.
vyr_pair "$CORE" "$HOSTP" "$PROXY" "$W/host.log" "$W/guest.log"
HOST_PID=$PAIR_HOST; GUEST_PID=$PAIR_GUEST
pids+=($HOST_PID $GUEST_PID)
paths="direct ssh vyr"
if [ -n "$BEFORE" ]; then
  vyr_pair "$BEFORE" "$HOSTP2" "$PROXY2" "$W/host-before.log" "$W/guest-before.log"
  HOST2_PID=$PAIR_HOST; GUEST2_PID=$PAIR_GUEST
  pids+=($HOST2_PID $GUEST2_PID)
  paths="direct ssh vyr before"
fi

# ssh -D on loopback, with a key of its own.
ssh_setup "$W" "$SSHP" "ListenAddress 127.0.0.1" "MaxSessions 200" "MaxStartups 200"
/usr/sbin/sshd -D -f "$W/sshd_config" &
SSHD_PID=$!
pids+=($SSHD_PID)
sleep 0.5
ssh -q -N -D "127.0.0.1:$SSHD_SOCKS" -p "$SSHP" -i "$W/key" -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null "$(whoami)@127.0.0.1" 2>"$W/ssh.log" &
SSH_PID=$!
pids+=($SSH_PID)
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$SSHD_SOCKS") 2>/dev/null && break
  sleep 0.2
done
sleep 0.5

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# What the process alone holds (private pages: heap, stacks, written data), beside RSS, which also
# counts the shared libraries' pages every process using them maps.
private_kb() { awk '/^Private_(Clean|Dirty)/ {s += $2} END {print s + 0}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
# PSS: each shared page divided among the processes that map it (what the process costs the
# machine when others use the same libraries).
pss_kb() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
# "RSS PSS private" of a running process, in kB.
mem_kb() { echo "$(rss_kb "$1") $(pss_kb "$1") $(private_kb "$1")"; }
# "peak-RSS PSS private" (kB) of vyr_core --help, a run that only reads its command line, taken
# as it exits.
help_mem_kb() { python3 bench/exit_memory.py "$CORE" --help; }
# CPU seconds (user + system) of a process and its descendants.
cpu_s() {
  python3 - "$@" <<'PY'
import os, sys
tick = os.sysconf("SC_CLK_TCK")
def children(p):
    out = []
    for t in os.listdir(f"/proc/{p}/task"):
        try: out += open(f"/proc/{p}/task/{t}/children").read().split()
        except OSError: pass
    return out
total, todo = 0, list(sys.argv[1:])
while todo:
    p = todo.pop()
    try:
        f = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
        total += int(f[11]) + int(f[12])
        todo += children(p)
    except OSError: pass
print(total / tick)
PY
}
read -r IDLE_HOST PSS_HOST PRIV_HOST < <(mem_kb $HOST_PID)
read -r IDLE_GUEST PSS_GUEST PRIV_GUEST < <(mem_kb $GUEST_PID)
if [ -n "$BEFORE" ]; then
  read -r IDLE_HOST2 PSS_HOST2 PRIV_HOST2 < <(mem_kb $HOST2_PID)
  read -r IDLE_GUEST2 PSS_GUEST2 PRIV_GUEST2 < <(mem_kb $GUEST2_PID)
fi
read -r IDLE_SSH PSS_SSH PRIV_SSH < <(mem_kb $SSH_PID)
read -r HELP_RSS HELP_PSS HELP_PRIV < <(help_mem_kb)

# curl's config for n downloads of www/FILE into got/1.bin ... got/n.bin (emptied first).
download_cfg() {  # file n
  rm -f "$W"/got/*
  : >"$W/curl.cfg"
  for i in $(seq "$2"); do
    printf 'url = "http://127.0.0.1:%s/%s"\noutput = "%s/got/%s.bin"\n' "$WEB" "$1" "$W" "$i" >>"$W/curl.cfg"
  done
}
# How many of got/1.bin ... got/n.bin are byte for byte www/FILE (by SHA-256; Python's hashlib,
# three times as fast as sha256sum here, which matters for the long downloads' gigabyte).
exact_count() {  # file n
  python3 - "$W" "$1" "$2" <<'PY'
import hashlib, sys
w, name, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
def digest(path):
    h = hashlib.sha256()
    try:
        with open(path, "rb") as f:
            while block := f.read(1 << 20): h.update(block)
    except OSError: return None
    return h.digest()
want = digest(f"{w}/www/{name}")
print(sum(digest(f"{w}/got/{i}.bin") == want for i in range(1, n + 1)))
PY
}

# curl's arguments for one path, into the caller's array `args`.
path_args() {  # path
  case $1 in
    direct) args=(--noproxy '*') ;;
    ssh) args=(--socks5-hostname "127.0.0.1:$SSHD_SOCKS") ;;
    vyr) args=(--socks5-hostname "127.0.0.1:$PROXY") ;;
    before) args=(--socks5-hostname "127.0.0.1:$PROXY2") ;;
  esac
}

# n parallel downloads of FILE (f$n.bin unless given) through one path; prints "MB/s ok-count".
run() {  # path n [file]
  local n=$2 f=${3:-f$2.bin} args=()
  path_args "$1"
  download_cfg "$f" "$n"
  local t0 t1
  t0=$(date +%s.%N)
  curl -sS -Z --parallel-max "$n" --parallel-immediate --max-time 300 "${args[@]}" -K "$W/curl.cfg" \
    2>>"$W/curl.err" || true
  t1=$(date +%s.%N)
  local ok bytes
  ok=$(exact_count "$f" "$n")
  bytes=$(( $(stat -c %s "$W/www/$f") * n ))
  python3 -c "print(f'{$bytes / ($t1 - $t0) / 1e6:.1f} $ok')"
}

declare -A speeds oks
vyr_cpu0=$(cpu_s $HOST_PID $GUEST_PID); ssh_cpu0=$(cpu_s $SSH_PID $SSHD_PID)
[ -z "$BEFORE" ] || before_cpu0=$(cpu_s $HOST2_PID $GUEST2_PID)
vyr_bytes=0; ssh_bytes=0; before_bytes=0
# The paths in round r's order: reversed every other round, so that no path always goes first.
paths_in_turn() {  # r
  if [ $(($1 % 2)) = 1 ]; then echo "$paths"; else echo "$paths" | tr ' ' '\n' | tac | tr '\n' ' '; fi
}
for r in $(seq "$ROUNDS"); do
  for n in 1 8 64; do
    for p in $(paths_in_turn "$r"); do
      read -r s ok < <(run "$p" "$n")
      speeds[$p,$n]="${speeds[$p,$n]:-} $s"
      oks[$p,$n]=$(( ${oks[$p,$n]:-0} + ok ))
      [ "$p" = vyr ] && vyr_bytes=$((vyr_bytes + TOTAL_MB * 1048576))
      [ "$p" = ssh ] && ssh_bytes=$((ssh_bytes + TOTAL_MB * 1048576))
      [ "$p" = before ] && before_bytes=$((before_bytes + TOTAL_MB * 1048576))
    done
  done
done
vyr_cpu1=$(cpu_s $HOST_PID $GUEST_PID); ssh_cpu1=$(cpu_s $SSH_PID $SSHD_PID)
[ -z "$BEFORE" ] || before_cpu1=$(cpu_s $HOST2_PID $GUEST2_PID)

# Long downloads: LONG_MB over 8 and then over 64 at once, the paths taking turns as above.
declare -A longs long_oks
for r in $(seq "$ROUNDS"); do
  for n in 8 64; do
    for p in $(paths_in_turn "$r"); do
      read -r s ok < <(run "$p" "$n" "long$n.bin")
      longs[$p,$n]="${longs[$p,$n]:-} $s"
      long_oks[$p,$n]=$(( ${long_oks[$p,$n]:-0} + ok ))
    done
  done
done
rm -f "$W"/got/*

# Short connections, as a browser opens them: SHORT downloads of 1 kB, 64 at a time, through each
# path; prints "connections-per-second whole-count CPU-us-per-connection" (the CPU of both ends,
# the given pids and their children; 0 for the direct path).
SHORT=2000
short() {  # path pid...
  local args=() t0 t1 c0=0 c1=0 whole
  path_args "$1"
  shift
  : >"$W/short.cfg"
  for _ in $(seq "$SHORT"); do
    printf 'url = "http://127.0.0.1:%s/small.bin"\noutput = "/dev/null"\n' "$WEB" >>"$W/short.cfg"
  done
  [ $# = 0 ] || c0=$(cpu_s "$@")
  t0=$(date +%s.%N)
  whole=$(curl -sS -Z --parallel-max 64 --max-time 300 "${args[@]}" -K "$W/short.cfg" \
    -w '%{http_code} %{size_download}\n' 2>>"$W/curl.err" | grep -c '^200 1024$' || true)
  t1=$(date +%s.%N)
  [ $# = 0 ] || c1=$(cpu_s "$@")
  python3 -c "print(f'{$SHORT / ($t1 - $t0):.0f} $whole {($c1 - $c0) * 1e6 / $SHORT:.0f}')"
}
declare -A shorts
shorts[direct]=$(short direct)
shorts[ssh]=$(short ssh $SSH_PID $SSHD_PID)
shorts[vyr]=$(short vyr $HOST_PID $GUEST_PID)
[ -z "$BEFORE" ] || shorts[before]=$(short before $HOST2_PID $GUEST2_PID)

# 100 parallel downloads of 1 MB through one guest, twice, sampling the guest's memory meanwhile:
# sets HUNDRED_OK ("ok ok") and HUNDRED_PEAK ("rss pss private", kB).
hundred() {  # guest_pid proxy_port
  local guest=$1 proxy=$2 peak=$W/peak sampler ok oks=()
  rm -f "$peak"
  ( m=0; while kill -0 "$guest" 2>/dev/null; do v=$(rss_kb "$guest"); [ "$v" -gt "$m" ] && m=$v && echo "$m $(pss_kb "$guest") $(private_kb "$guest")" >"$peak"; sleep 0.05; done ) &
  sampler=$!
  for _ in 1 2; do
    download_cfg f100.bin 100
    curl -sS -Z --parallel-max 100 --parallel-immediate --max-time 300 --socks5-hostname "127.0.0.1:$proxy" \
      -K "$W/curl.cfg" 2>>"$W/curl.err" || true
    ok=$(exact_count f100.bin 100)
    oks+=("$ok")
    # What curl said of the downloads that did not arrive whole.
    ((ok == 100)) || sort "$W/curl.err" | uniq -c | sort -rn | head -n 3 >&2
    : >"$W/curl.err"
  done
  kill $sampler 2>/dev/null || true
  wait $sampler 2>/dev/null || true
  HUNDRED_OK="${oks[*]/%//100}"
  HUNDRED_PEAK=$(cat "$peak" 2>/dev/null || echo 0 0 0)
}
hundred $GUEST_PID $PROXY
hundred_ok=$HUNDRED_OK
read -r PEAK_GUEST PEAK_GUEST_PSS PEAK_GUEST_PRIV <<<"$HUNDRED_PEAK"
if [ -n "$BEFORE" ]; then
  hundred $GUEST2_PID $PROXY2
  hundred_ok2=$HUNDRED_OK
  read -r PEAK_GUEST2 PEAK_GUEST2_PSS PEAK_GUEST2_PRIV <<<"$HUNDRED_PEAK"
fi

# Memory once the downloads are over and the nodes have been idle for a while (an idle node lets go
# of what its busiest spell kept, two seconds after the last datagram).
sleep 3
read -r AFTER_HOST AFTER_PSS_HOST AFTER_PRIV_HOST < <(mem_kb $HOST_PID)
read -r AFTER_GUEST AFTER_PSS_GUEST AFTER_PRIV_GUEST < <(mem_kb $GUEST_PID)
if [ -n "$BEFORE" ]; then
  read -r AFTER_HOST2 AFTER_PSS_HOST2 AFTER_PRIV_HOST2 < <(mem_kb $HOST2_PID)
  read -r AFTER_GUEST2 AFTER_PSS_GUEST2 AFTER_PRIV_GUEST2 < <(mem_kb $GUEST2_PID)
fi

# Wake-ups a second of each idle process (its threads' context switches over IDLE_WATCH seconds,
# all watched at once): an idle node on a laptop should let the processor sleep.
IDLE_WATCH=5
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s + 0}'; }
declare -A WAKES
watched="vyr_host:$HOST_PID vyr_guest:$GUEST_PID ssh:$SSH_PID"
[ -z "$BEFORE" ] || watched="$watched before_host:$HOST2_PID before_guest:$GUEST2_PID"
for w in $watched; do WAKES[${w%%:*}]=$(switches "${w#*:}"); done
sleep "$IDLE_WATCH"
for w in $watched; do
  WAKES[${w%%:*}]=$(python3 -c "print(f'{($(switches "${w#*:}") - ${WAKES[${w%%:*}]}) / $IDLE_WATCH:.1f}')")
done

CPUS_TEXT="$(nproc) processors"
[ -z "${VYR_BENCH_CPUS:-}" ] || CPUS_TEXT="$CPUS_TEXT ($VYR_BENCH_CPUS of $(nproc --all))"
[ -z "${VYR_BENCH_LO_RPS:-}" ] || CPUS_TEXT="$CPUS_TEXT, receive steered to $(cat "$RPS_FILE")"
# An associative array as a Python dict of its values' text.
py_dict() {  # name
  local -n a=$1
  local k
  echo "{"
  for k in "${!a[@]}"; do echo "'$k': '${a[$k]}',"; done
  echo "}"
}
python3 - "$ROUNDS" "$TOTAL_MB" "$CPUS_TEXT" "$LONG_MB" <<PY
import statistics, sys
rounds, total, cpus, long_mb = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
def medians(d): return {k: statistics.median(float(x) for x in v.split()) for k, v in d.items()}
def counts(d): return {k: int(v) for k, v in d.items()}
med, oks = medians($(py_dict speeds)), counts($(py_dict oks))
lmed, long_oks = medians($(py_dict longs)), counts($(py_dict long_oks))
print(f"Loopback, {cpus}, {total} MB per measurement split over the parallel downloads; median of {rounds} alternating rounds (MB/s, aggregate)")
print(f"{'path':<22}{'1 download':>14}{'8 parallel':>14}{'64 parallel':>14}   byte-exact")
paths = [("direct", "direct TCP"), ("ssh", "ssh -D (SOCKS5)"), ("vyr", "VYR tunnel (SOCKS5)")]
if "before,1" in med: paths.append(("before", "VYR, CORE_BEFORE"))
for p, label in paths:
    row = "".join(f"{med[f'{p},{n}']:>14.1f}" for n in (1, 8, 64))
    exact = " ".join(f"{oks[f'{p},{n}']}/{n * rounds}" for n in (1, 8, 64))
    print(f"{label:<22}{row}   {exact}")
row = "".join(f"{med[f'vyr,{n}'] / med[f'ssh,{n}']:>13.2f}x" for n in (1, 8, 64))
print(f"{'VYR / ssh -D':<22}{row}")
if "before,1" in med:
    row = "".join(f"{med[f'vyr,{n}'] / med[f'before,{n}']:>13.2f}x" for n in (1, 8, 64))
    print(f"{'VYR / CORE_BEFORE':<22}{row}")
print(f"{'VYR 64 / VYR 8':<22}{med['vyr,64'] / med['vyr,8']:>13.2f}x")
if "before,1" in med: print(f"{'CORE_BEFORE 64 / 8':<22}{med['before,64'] / med['before,8']:>13.2f}x")
print(f"Long downloads, {long_mb} MB per measurement split over the parallel downloads; median of {rounds} alternating rounds (MB/s, aggregate)")
print(f"{'path':<22}{'8 parallel':>14}{'64 parallel':>14}{'64 / 8':>10}   byte-exact")
for p, label in paths:
    exact = " ".join(f"{long_oks[f'{p},{n}']}/{n * rounds}" for n in (8, 64))
    print(f"{label:<22}{lmed[f'{p},8']:>14.1f}{lmed[f'{p},64']:>14.1f}{lmed[f'{p},64'] / lmed[f'{p},8']:>9.2f}x   {exact}")
row = "".join(f"{lmed[f'vyr,{n}'] / lmed[f'ssh,{n}']:>13.2f}x" for n in (8, 64))
print(f"{'VYR / ssh -D':<22}{row}")
PY
echo "100 parallel 1 MB downloads through one guest, byte-exact: $hundred_ok"
[ -z "$BEFORE" ] || echo "the same through the CORE_BEFORE guest, byte-exact: $hundred_ok2"
echo "$SHORT downloads of 1 kB, 64 at a time (connections a second, whole, CPU per connection at both ends):"
short_row() {  # label path
  set -- "$1" ${shorts[$2]}
  printf '  %-20s %8s/s  %s/%s  %s\n' "$1" "$2" "$3" "$SHORT" "$([ "$4" = 0 ] && echo - || echo "$4 us")"
}
short_row "direct TCP" direct
short_row "ssh -D" ssh
short_row "VYR" vyr
[ -z "$BEFORE" ] || short_row "VYR, CORE_BEFORE" before
cpu_per_gb() { python3 -c "print(f'{($2 - $1) / ($3 / 1e9):.2f}')"; }
mb() { python3 -c "print(f'{$1/1024:.1f}')"; }
# Memory: RSS counts every page the process maps, shared libraries whole; PSS divides shared pages
# among the processes mapping them; private is what the process alone holds.
printf 'Memory (MB)%29s%8s%8s\n' RSS PSS private
mem_row() { printf '%-34s%6s%8s%8s\n' "$1" "$(mb "$2")" "$3" "$4"; }
mem_row "VYR host, idle" "$IDLE_HOST" "$(mb $PSS_HOST)" "$(mb $PRIV_HOST)"
mem_row "VYR guest, idle" "$IDLE_GUEST" "$(mb $PSS_GUEST)" "$(mb $PRIV_GUEST)"
mem_row "VYR guest, 100 open flows (peak)" "$PEAK_GUEST" "$(mb ${PEAK_GUEST_PSS:-0})" "$(mb ${PEAK_GUEST_PRIV:-0})"
mem_row "VYR host, idle after downloads" "$AFTER_HOST" "$(mb $AFTER_PSS_HOST)" "$(mb $AFTER_PRIV_HOST)"
mem_row "VYR guest, idle after downloads" "$AFTER_GUEST" "$(mb $AFTER_PSS_GUEST)" "$(mb $AFTER_PRIV_GUEST)"
mem_row "vyr_core --help (peak; at exit)" "$HELP_RSS" "$(mb $HELP_PSS)" "$(mb $HELP_PRIV)"
if [ -n "$BEFORE" ]; then
  mem_row "CORE_BEFORE host, idle" "$IDLE_HOST2" "$(mb $PSS_HOST2)" "$(mb $PRIV_HOST2)"
  mem_row "CORE_BEFORE guest, idle" "$IDLE_GUEST2" "$(mb $PSS_GUEST2)" "$(mb $PRIV_GUEST2)"
  mem_row "CORE_BEFORE guest, 100 flows (peak)" "$PEAK_GUEST2" "$(mb ${PEAK_GUEST2_PSS:-0})" "$(mb ${PEAK_GUEST2_PRIV:-0})"
  mem_row "CORE_BEFORE host, idle after" "$AFTER_HOST2" "$(mb $AFTER_PSS_HOST2)" "$(mb $AFTER_PRIV_HOST2)"
  mem_row "CORE_BEFORE guest, idle after" "$AFTER_GUEST2" "$(mb $AFTER_PSS_GUEST2)" "$(mb $AFTER_PRIV_GUEST2)"
fi
mem_row "ssh client (ssh -D), idle" "$IDLE_SSH" "$(mb $PSS_SSH)" "$(mb $PRIV_SSH)"
printf 'Wake-ups a second, idle: VYR host %s, guest %s; ssh client %s\n' "${WAKES[vyr_host]}" "${WAKES[vyr_guest]}" "${WAKES[ssh]}"
[ -z "$BEFORE" ] || printf 'Wake-ups a second, idle, CORE_BEFORE: host %s, guest %s\n' "${WAKES[before_host]}" "${WAKES[before_guest]}"
printf 'CPU s per GB moved (both ends): VYR host+guest %s, ssh client+sshd %s\n' \
  "$(cpu_per_gb "$vyr_cpu0" "$vyr_cpu1" "$vyr_bytes")" "$(cpu_per_gb "$ssh_cpu0" "$ssh_cpu1" "$ssh_bytes")"
[ -z "$BEFORE" ] || printf 'CPU s per GB moved (both ends), CORE_BEFORE host+guest: %s\n' \
  "$(cpu_per_gb "$before_cpu0" "$before_cpu1" "$before_bytes")"
