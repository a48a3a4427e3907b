#!/usr/bin/env bash
# VYR beside `ssh -D` across the same emulated link: two network namespaces joined by vyr_link
# (one-way delay, random loss, optional rate limit). Downloads are checked by SHA-256; the table
# gives MB/s for both tunnels and their ratio, each the median of a few rounds in which the two
# tunnels take turns going first (one download's figure swings by a tenth from run to run).
#
# Usage: bench/link.sh [options]           (root; needs build/bench/link/vyr_link and
#                                            build/core/vyr_core, nginx, sshd, ssh, curl)
#   --rtt "20 50 100"     round-trip times in ms
#   --loss "0 1"          loss in percent, each way
#   --flows "1 8"         parallel downloads
#   --size-mb 4           size of the single download; 8 parallel ones fetch size/2 MB each
#   --rate-mbit 0         rate limit each way (0: none)
#   --rounds 3            measurements of each cell per tunnel; the median is shown
#   --fair                also: with a 100 Mbit/s limit at 50 ms, one VYR download against one
#                         plain TCP download on the same link, both rates printed
#   --only-fair           only the fairness run
#   --pause               also: at 50 ms RTT, a reader that stops for 5 s after 16 MB (a media
#                         player whose buffer is full) and then reads 48 MB more; the longest
#                         wait for bytes after it read on, and the rate of those 48 MB
#   --only-pause          only the pause run
#   NS prefix: $VLK_PREFIX (default vlk); $CORE and $LINK override the binaries.
#   VLK_KEEP=1 keeps the work directory: the nodes' logs, and drops.log with what the system
#   dropped on each side after each measurement (full socket buffers, the devices' queues).
#   VLK_TRACE=1 (with VLK_KEEP) has the link write every packet it delivers to
#   link.trace.DELAY.LOSS ("direction microseconds bytes"), to see how transfers ramp up.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/sshd.sh
RTTS="20 50 100"; LOSSES="0 1"; FLOWS="1 8"; SIZE_MB=4; RATE=0; FAIR=0; PAUSE=0; MAIN=1; ROUNDS=3
while [ $# -gt 0 ]; do
  case $1 in
    --rtt) RTTS=$2; shift 2 ;;
    --loss) LOSSES=$2; shift 2 ;;
    --flows) FLOWS=$2; shift 2 ;;
    --size-mb) SIZE_MB=$2; shift 2 ;;
    --rate-mbit) RATE=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --fair) FAIR=1; shift ;;
    --only-fair) FAIR=1; MAIN=0; shift ;;
    --pause) PAUSE=1; shift ;;
    --only-pause) PAUSE=1; MAIN=0; shift ;;
    *) sed -n '2,26p' "$0"; exit 2 ;;
  esac
done
CORE=${CORE:-$PWD/build/core/vyr_core}
LINK=${LINK:-$PWD/build/bench/link/vyr_link}
for b in "$CORE" "$LINK"; do [ -x "$b" ] || { echo "build first: $b missing (cmake --build build)"; exit 1; }; done
P=${VLK_PREFIX:-vlk}
NA=${P}_cli; NB=${P}_srv          # client side (guest, curl, ssh -D) and server side (host, nginx, sshd)
DA=${P}c0; DB=${P}s0
A_IP=10.77.0.1; B_IP=10.77.0.2
W=$(mktemp -d /tmp/vyr-link.XXXXXX)
chmod 755 "$W"
pids=(); link_pid=; run_pids=()

stop_run() { for p in "${run_pids[@]}"; do kill "$p" 2>/dev/null || true; done
             for p in "${run_pids[@]}"; do wait "$p" 2>/dev/null || true; done; run_pids=(); }
stop_link() { if [ -n "$link_pid" ]; then kill "$link_pid" 2>/dev/null || true; wait "$link_pid" 2>/dev/null || true; link_pid=; fi; }
cleanup() {
  stop_run; stop_link
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  ip netns del "$NA" 2>/dev/null || true; ip netns del "$NB" 2>/dev/null || true
  if [ -n "${VLK_KEEP:-}" ]; then echo "kept $W" >&2; else rm -rf "$W"; fi
}
trap cleanup EXIT

ip netns del "$NA" 2>/dev/null || true; ip netns del "$NB" 2>/dev/null || true
ip netns add "$NA"; ip netns add "$NB"
ip -n "$NA" link set lo up; ip -n "$NB" link set lo up

# start_link DELAY_MS LOSS_SHARE RATE_MBIT: (re)creates the two devices with these properties.
start_link() {
  stop_link
  "$LINK" --ns-a "$NA" --dev-a "$DA" --ns-b "$NB" --dev-b "$DB" --delay-ms "$1" --loss "$2" \
    --rate-mbit "$3" --queue-kb "${QUEUE_KB:-1024}" --seed "$RANDOM" ${VLK_TRACE:+--trace "$W/link.trace.$1.$2"} \
    2>>"$W/link.log" &
  link_pid=$!
  for _ in $(seq 50); do ip -n "$NA" link show "$DA" >/dev/null 2>&1 && ip -n "$NB" link show "$DB" >/dev/null 2>&1 && break; sleep 0.1; done
  # The link's queue is the forwarder's (--queue-kb); the devices' own queues (500 packets) are
  # made long enough that a burst waiting for the forwarder to be scheduled is not dropped there.
  ip -n "$NA" addr add "$A_IP/24" dev "$DA"; ip -n "$NA" link set "$DA" txqueuelen 10000 up
  ip -n "$NB" addr add "$B_IP/24" dev "$DB"; ip -n "$NB" link set "$DB" txqueuelen 10000 up
  # Large socket buffers on both sides, as a tuned host would have; the same for both tunnels.
  for ns in "$NA" "$NB"; do
    ip netns exec "$ns" sysctl -qw net.core.rmem_max=8388608 net.core.wmem_max=8388608 \
      net.ipv4.tcp_rmem="4096 131072 8388608" net.ipv4.tcp_wmem="4096 65536 8388608" 2>/dev/null || true
  done
}

# Files, nginx and sshd on the server side (listening on every address, so they survive a link
# restart).
mkdir -p "$W/www" "$W/nginx"
head -c "${SIZE_MB}M" /dev/urandom >"$W/www/one.bin"
half=$(( SIZE_MB * 1024 / 2 ))
for i in 1 2 3 4 5 6 7 8; do head -c "${half}K" /dev/urandom >"$W/www/part$i.bin"; done
head -c 400M /dev/zero >"$W/www/bulk.bin"
cat >"$W/nginx/nginx.conf" <<CONF
user root; daemon off; worker_processes 2; pid $W/nginx/pid; error_log $W/nginx/error.log;
events { worker_connections 256; }
http { access_log off; sendfile on;
  client_body_temp_path $W/nginx; proxy_temp_path $W/nginx; fastcgi_temp_path $W/nginx;
  uwsgi_temp_path $W/nginx; scgi_temp_path $W/nginx;
  server { listen 80; root $W/www; } }
CONF
ip netns exec "$NB" nginx -c "$W/nginx/nginx.conf" -p "$W/nginx" &
pids+=($!)
ssh_setup "$W" 22
ip netns exec "$NB" /usr/sbin/sshd -D -f "$W/sshd_config" &
pids+=($!)

HOST_ID=$(cat /proc/sys/kernel/random/uuid)
# start_tunnels: the VYR host and guest and ssh -D, fresh for each link.
start_tunnels() {
  stop_run
  : >"$W/host.log"; : >"$W/guest.log"
  ip netns exec "$NB" "$CORE" --mode host --port 7000 --node-id "$HOST_ID" --no-register \
    --accept-any-punch --advertise "$B_IP" ${VYR_HOST_ARGS:-} >"$W/host.log" 2>&1 &
  run_pids+=($!)
  sleep 0.3
  ip netns exec "$NA" "$CORE" --peer "$HOST_ID@$B_IP:7000" --node-id "$(cat /proc/sys/kernel/random/uuid)" \
    --socks-serve 1080 ${VYR_GUEST_ARGS:-} >"$W/guest.log" 2>&1 &
  run_pids+=($!)
  ip netns exec "$NA" ssh -q -N -D 127.0.0.1:1081 -p 22 -i "$W/key" -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null "root@$B_IP" 2>"$W/ssh.log" &
  run_pids+=($!)
  local ok=
  for _ in $(seq 150); do
    if grep -q UDP-first "$W/guest.log" && ip netns exec "$NA" bash -c 'exec 3<>/dev/tcp/127.0.0.1/1081' 2>/dev/null; then ok=1; break; fi
    sleep 0.1
  done
  [ -n "$ok" ] || { echo "tunnels did not come up"; cat "$W/host.log" "$W/guest.log" "$W/ssh.log"; exit 1; }
}

declare -A SUM
for f in "$W"/www/*.bin; do SUM[$(basename "$f")]=$(sha256sum <"$f" | cut -d' ' -f1); done

# fetch PROXY_PORT N: N parallel downloads through the SOCKS5 proxy; prints "MB/s bad" where bad
# counts downloads that failed or did not match.
fetch() {
  local port=$1 n=$2 files=() t0 t1 bytes=0 bad=0
  if [ "$n" = 1 ]; then files=(one.bin); else for i in $(seq "$n"); do files+=("part$(( (i - 1) % 8 + 1 )).bin"); done; fi
  rm -f "$W"/got.*
  t0=$(date +%s.%N)
  local cpids=() i=0
  for f in "${files[@]}"; do
    i=$((i + 1))
    ip netns exec "$NA" curl -sS --max-time "${MAX_TIME:-180}" --socks5-hostname "127.0.0.1:$port" \
      -o "$W/got.$i" "http://$B_IP/$f" 2>>"$W/curl.log" &
    cpids+=($!)
  done
  for p in "${cpids[@]}"; do wait "$p" || true; done
  t1=$(date +%s.%N)
  i=0
  for f in "${files[@]}"; do
    i=$((i + 1))
    if [ -f "$W/got.$i" ] && [ "$(sha256sum <"$W/got.$i" | cut -d' ' -f1)" = "${SUM[$f]}" ]; then
      bytes=$(( bytes + $(stat -c %s "$W/got.$i") ))
    else
      bad=$((bad + 1))
    fi
  done
  python3 -c "print(f'{$bytes/1e6/($t1-$t0):.2f} $bad')"
}

# counters NS DEV: datagrams the system dropped on one side (socket buffers full, the link device's
# queue full), as absolute counts since the namespace was made.
counters() {
  local udp dev
  udp=$(ip netns exec "$1" nstat -asz UdpRcvbufErrors UdpSndbufErrors 2>/dev/null | awk '/^Udp/{printf "%s=%s ", $1, $2}')
  dev=$(ip -n "$1" -s link show "$2" 2>/dev/null | awk 'f==1{print "rx_dropped=" $4; f=0} f==2{print "tx_dropped=" $4; f=0} /RX:/{f=1} /TX:/{f=2}' | tr '\n' ' ')
  echo "$1: $udp$dev"
}

# median "MB/s bad"...: the median rate, and every round's bad downloads added up.
median() {
  python3 -c '
import statistics, sys
cells = [a.split() for a in sys.argv[1:]]
print(f"{statistics.median(float(c[0]) for c in cells):.2f} {sum(int(c[1]) for c in cells)}")' "$@"
}

fmt_cell() {  # "MB/s bad" -> "1.23" or "1.23 (2 bad)"
  set -- $1
  if [ "$2" = 0 ]; then echo "$1"; else echo "$1 ($2 bad)"; fi
}

if [ "$MAIN" = 1 ]; then
  # ssh -D's TCP uses the system's congestion control (bbr ignores random loss, cubic does not).
  echo "TCP congestion control for ssh -D: $(ip netns exec "$NA" sysctl -n net.ipv4.tcp_congestion_control)"
  echo "Median of $ROUNDS rounds per cell; the tunnels take turns going first."
  printf '%-34s %14s %14s %9s\n' "link" "ssh -D, MB/s" "VYR, MB/s" "VYR/ssh"
  for rtt in $RTTS; do
    for loss in $LOSSES; do
      delay=$(python3 -c "print($rtt/2)"); share=$(python3 -c "print($loss/100)")
      start_link "$delay" "$share" "$RATE"
      start_tunnels
      for n in $FLOWS; do
        if [ "$n" = 1 ]; then what="one download of ${SIZE_MB} MB"; else what="$n x $(python3 -c "print($SIZE_MB/2)") MB"; fi
        label="${rtt} ms, ${loss}% loss, $what"
        [ "$RATE" != 0 ] && label="$label, ${RATE} Mbit/s"
        ss=(); vs=()
        for r in $(seq "$ROUNDS"); do
          # The tunnels take turns going first.
          if [ $((r % 2)) = 1 ]; then order="ssh vyr"; else order="vyr ssh"; fi
          for p in $order; do
            if [ "$p" = ssh ]; then ss+=("$(fetch 1081 "$n")"); else vs+=("$(fetch 1080 "$n")"); fi
            { echo "$label, round $r, after $p:"; counters "$NA" "$DA"; counters "$NB" "$DB"; } >>"$W/drops.log"
          done
        done
        s=$(median "${ss[@]}"); v=$(median "${vs[@]}")
        ratio=$(python3 -c "a=float('${s%% *}'); b=float('${v%% *}'); print(f'{b/a:.2f}' if a > 0 else '-')")
        printf '%-34s %14s %14s %9s\n' "$label" "$(fmt_cell "$s")" "$(fmt_cell "$v")" "$ratio"
      done
    done
  done
fi

if [ "$FAIR" = 1 ]; then
  # One VYR download and one plain TCP download share a 100 Mbit/s link at 50 ms RTT for 20 s.
  start_link 25 0 100
  start_tunnels
  ip netns exec "$NA" curl -s --max-time 20 -o /dev/null -w '%{size_download}\n' \
    "http://$B_IP/bulk.bin" >"$W/tcp.bytes" 2>/dev/null &
  tp=$!
  ip netns exec "$NA" curl -s --max-time 20 --socks5-hostname 127.0.0.1:1080 -o /dev/null \
    -w '%{size_download}\n' "http://$B_IP/bulk.bin" >"$W/vyr.bytes" 2>/dev/null &
  vp=$!
  wait $tp || true; wait $vp || true
  python3 - "$W/tcp.bytes" "$W/vyr.bytes" <<'PY'
import sys
t = int(open(sys.argv[1]).read().strip() or 0); v = int(open(sys.argv[2]).read().strip() or 0)
print(f"100 Mbit/s, 50 ms, 20 s shared:  plain TCP {t/20e6:.2f} MB/s   VYR {v/20e6:.2f} MB/s   VYR/TCP {v/t if t else 0:.2f}")
PY
fi
if [ "$PAUSE" = 1 ]; then
  # The reader's pause outlasts every probe interval: what matters is how soon the sender hears
  # that the reader reads on.
  start_link 25 0 0
  start_tunnels
  printf '%-34s %24s %24s\n' "reader paused 5 s, 50 ms RTT" "ssh -D: wait ms, MB/s" "VYR: wait ms, MB/s"
  for r in $(seq "$ROUNDS"); do
    s=$(ip netns exec "$NA" python3 bench/pause_reader.py 1081 "$B_IP" 80 bulk.bin 5)
    v=$(ip netns exec "$NA" python3 bench/pause_reader.py 1080 "$B_IP" 80 bulk.bin 5)
    printf '%-34s %24s %24s\n' "round $r" "$s" "$v"
  done
fi
grep -h 'vyr_link:' "$W/link.log" | grep -v ready | tail -4 >&2 || true
