# Sourced by the benchmarks that run a VYR tunnel on loopback.

# web_conf DIR LISTEN: the origin's configuration, DIR/nginx/nginx.conf, serving DIR/www on LISTEN
# (nginx's "listen" value) with one worker and no keep-alive.
web_conf() {
  local dir=$1 listen=$2
  cat >"$dir/nginx/nginx.conf" <<CONF
user root; daemon off; worker_processes 1; pid $dir/nginx/pid; error_log $dir/nginx/error.log;
events { worker_connections 1024; }
http { access_log off; sendfile on; keepalive_timeout 0;
  client_body_temp_path $dir/nginx; proxy_temp_path $dir/nginx; fastcgi_temp_path $dir/nginx;
  uwsgi_temp_path $dir/nginx; scgi_temp_path $dir/nginx;
  server { listen $listen; root $dir/www; } }
CONF
}

# vyr_pair CORE HOST_PORT PROXY_PORT HOST_LOG GUEST_LOG: starts a host and a guest that punches it
# directly and serves the proxy on PROXY_PORT; sets PAIR_HOST and PAIR_GUEST to their pids and
# returns once the guest's proxy is up (stops both and exits with their logs when it does not).
vyr_pair() {
  local core=$1 hostp=$2 proxy=$3 host_log=$4 guest_log=$5 id
  id=$(cat /proc/sys/kernel/random/uuid)
  "$core" --mode host --port "$hostp" --node-id "$id" --no-register --accept-any-punch \
    --advertise 127.0.0.1 >"$host_log" 2>&1 &
  PAIR_HOST=$!
  sleep 0.3
  "$core" --peer "$id@127.0.0.1:$hostp" --node-id "$(cat /proc/sys/kernel/random/uuid)" \
    --socks-serve "$proxy" >"$guest_log" 2>&1 &
  PAIR_GUEST=$!
  for _ in $(seq 100); do grep -q UDP-first "$guest_log" 2>/dev/null && break; sleep 0.1; done
  grep -q UDP-first "$guest_log" ||
    { cat "$host_log" "$guest_log" >&2; kill "$PAIR_HOST" "$PAIR_GUEST" 2>/dev/null; exit 1; }
}
