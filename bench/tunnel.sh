#!/usr/bin/env bash
# Throughput of one tunnel flow over loopback, beside a direct TCP copy and an SSH SOCKS tunnel
# (ssh -D) in the same run. Prints MB/s side by side.
# Usage: bench/tunnel.sh [size_mb]        (needs a built build/core/vyr_core; root for sshd)
set -euo pipefail
cd "$(dirname "$0")/.."
SIZE_MB=${1:-200}
CORE=${CORE:-$PWD/build/core/vyr_core}
[ -x "$CORE" ] || { echo "build vyr_core first (cmake --build build --target vyr_core)"; exit 1; }

W=$(mktemp -d /tmp/vyr-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$W"; }
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
WEB=$(port); HOSTP=$(port); PROXY=$(port); SSHP=$(port); SSHD_SOCKS=$(port)

# A web server with one large file.
mkdir -p "$W/www" "$W/nginx"
head -c "${SIZE_MB}M" /dev/urandom >"$W/www/big.bin"
cat >"$W/nginx/nginx.conf" <<CONF
user root; daemon off; worker_processes 1; pid $W/nginx/pid; error_log $W/nginx/error.log;
events { worker_connections 256; }
http { access_log off; sendfile on;
  client_body_temp_path $W/nginx; proxy_temp_path $W/nginx; fastcgi_temp_path $W/nginx;
  uwsgi_temp_path $W/nginx; scgi_temp_path $W/nginx;
  server { listen 127.0.0.1:$WEB; root $W/www; } }
CONF
nginx -c "$W/nginx/nginx.conf" -p "$W/nginx" &
pids+=($!)

# The tunnel: a host, and a guest that punches it directly and serves the proxy.
HOST_ID=$(cat /proc/sys/kernel/random/uuid)
"$CORE" --mode host --port "$HOSTP" --node-id "$HOST_ID" --no-register --accept-any-punch \
  --advertise 127.0.0.1 >"$W/host.log" 2>&1 &
pids+=($!)
sleep 0.5
"$CORE" --peer "$HOST_ID@127.0.0.1:$HOSTP" --node-id "$(cat /proc/sys/kernel/random/uuid)" \
  --socks-serve "$PROXY" >"$W/guest.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q UDP-first "$W/guest.log" 2>/dev/null && break; sleep 0.1; done
grep -q UDP-first "$W/guest.log" || { cat "$W/host.log" "$W/guest.log"; exit 1; }

# ssh -D on loopback, with a key of its own.
ssh-keygen -q -t ed25519 -N '' -f "$W/key"
ssh-keygen -q -t ed25519 -N '' -f "$W/hostkey"
mkdir -p /run/sshd
cat >"$W/sshd_config" <<CONF
Port $SSHP
ListenAddress 127.0.0.1
HostKey $W/hostkey
AuthorizedKeysFile $W/key.pub
PermitRootLogin prohibit-password
PasswordAuthentication no
PidFile $W/sshd.pid
StrictModes no
CONF
/usr/sbin/sshd -D -f "$W/sshd_config" &
pids+=($!)
sleep 0.5
ssh -q -N -D "127.0.0.1:$SSHD_SOCKS" -p "$SSHP" -i "$W/key" -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null "$(whoami)@127.0.0.1" 2>"$W/ssh.log" &
pids+=($!)
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$SSHD_SOCKS") 2>/dev/null && break
  sleep 0.2
done

URL="http://127.0.0.1:$WEB/big.bin"
want=$(sha256sum <"$W/www/big.bin" | cut -d' ' -f1)
measure() {  # label, curl args...
  local label=$1; shift
  local out speed
  out=$(curl -fsS --max-time 600 "$@" -o "$W/got.bin" -w '%{speed_download}' "$URL")
  speed=$(python3 -c "print(f'{$out/1e6:.1f}')")
  local ok=ok
  [ "$(sha256sum <"$W/got.bin" | cut -d' ' -f1)" = "$want" ] || ok=CORRUPT
  printf '%-32s %10s MB/s   %s\n' "$label" "$speed" "$ok"
}
echo "One ${SIZE_MB} MB download over loopback:"
measure "direct TCP" --noproxy '*'
measure "ssh -D (SOCKS5)" --socks5-hostname "127.0.0.1:$SSHD_SOCKS"
measure "VYR tunnel, UDP flow (SOCKS5)" --socks5-hostname "127.0.0.1:$PROXY"
measure "VYR tunnel, UDP flow (HTTP)" --proxy "http://127.0.0.1:$PROXY"
