#!/usr/bin/env bash
# Runs the test suite on a machine whose DNS and STUN work, as every user's does: a network
# namespace whose resolver answers the four built-in STUN names with an address where a STUN
# server (coturn, STUN only) answers. A test that leaned on STUN failing fails here.
#
#   scripts/test-with-dns.sh [BUILD_DIR] [ctest arguments...]   (default: build, -j 4)
#
# Needs root (namespaces). Everything it makes carries the prefix "vsdns" and is removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
shift || true
ctest_args=("$@")
((${#ctest_args[@]})) || ctest_args=(-j 4)

ns=vsdns
addr=10.250.0.1
work=$(mktemp -d /tmp/vsdns.XXXXXX)

cleanup() {
  [ -f "$work/dnsmasq.pid" ] && kill "$(cat "$work/dnsmasq.pid")" 2>/dev/null || true
  [ -n "${stun_pid:-}" ] && kill "$stun_pid" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "/etc/netns/$ns" "$work"
}
trap cleanup EXIT

ip netns add "$ns"
ip -n "$ns" link set lo up
# An interface with an address and a default route: a network, as far as the programs can tell.
ip -n "$ns" link add "${ns}0" type veth peer name "${ns}1"
ip -n "$ns" addr add "$addr/24" dev "${ns}0"
ip -n "$ns" link set "${ns}0" up
ip -n "$ns" link set "${ns}1" up
ip -n "$ns" route add default dev "${ns}0"

# The resolver: the STUN names resolve; `ip netns exec` puts this file in place of /etc/resolv.conf.
mkdir -p "/etc/netns/$ns"
echo "nameserver 127.0.0.1" > "/etc/netns/$ns/resolv.conf"
ip netns exec "$ns" dnsmasq --no-resolv --no-hosts --listen-address=127.0.0.1 --bind-interfaces \
  --pid-file="$work/dnsmasq.pid" \
  --address=/stun.cloudflare.com/stun.l.google.com/stun.nextcloud.com/stun.stunprotocol.org/"$addr"

# The STUN server behind those names.
ip netns exec "$ns" turnserver -n --listening-ip="$addr" --listening-port=3478 --no-tls --no-dtls \
  --stun-only --no-cli --log-file=stdout --simple-log --pidfile="$work/turnserver.pid" \
  >"$work/turnserver.log" 2>&1 &
stun_pid=$!

# Both answer before the suite starts.
for _ in $(seq 50); do
  ip netns exec "$ns" getent hosts stun.l.google.com | grep -q "$addr" && break
  sleep 0.1
done
echo "test-with-dns: stun.l.google.com is $(ip netns exec "$ns" getent hosts stun.l.google.com)"

ip netns exec "$ns" bash -c 'cd "$1" && shift && ctest --output-on-failure "$@"' _ "$build" "${ctest_args[@]}"
