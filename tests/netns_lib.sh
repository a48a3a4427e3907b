# Two sites behind NAT routers and an "internet" between them, built from network namespaces.
#
#   site A (host)  192.168.10.2 -- 192.168.10.1 [router A, NAT] 198.51.100.11 --+
#                                                                               br0 198.51.100.1 (internet:
#   site B (guest) 192.168.20.2 -- 192.168.20.1 [router B, NAT] 198.51.100.12 --+   STUN, tracker, web)
#
# By default each router masquerades its site and drops unsolicited inbound traffic, as home
# routers do; ROUTER_A / ROUTER_B choose another kind for each router (see netns_router).
# Every namespace name starts with $NS_PREFIX so that cleanup finds them all.

NS_PREFIX=${NS_PREFIX:-vyre2e}
NS_INET=${NS_PREFIX}-inet
NS_RA=${NS_PREFIX}-ra
NS_RB=${NS_PREFIX}-rb
NS_A=${NS_PREFIX}-a
NS_B=${NS_PREFIX}-b
INET_IP=198.51.100.1
RA_WAN=198.51.100.11
RB_WAN=198.51.100.12

netns_cleanup() {
  for ns in $(ip netns list | awk '{print $1}' | grep "^${NS_PREFIX}-" || true); do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
}

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# Router kinds:
#   prc   home router: MASQUERADE (the port kept where it is free), unsolicited inbound dropped
#   full  full cone: MASQUERADE outbound, and everything arriving at the WAN address is passed
#         (DNAT) to the inside host
#   sym   symmetric: MASQUERADE --random, a fresh random port for every destination, and
#         unsolicited inbound dropped
#   bare  MASQUERADE and no firewall: unsolicited inbound reaches the router itself
netns_router() {  # name wan_if_ip lan_prefix [kind]
  local ns=$1 wan_ip=$2 lan=$3 kind=${4:-prc}
  in_ns "$ns" sysctl -qw net.ipv4.ip_forward=1
  in_ns "$ns" ip addr add "$wan_ip/24" dev wan
  in_ns "$ns" ip addr add "$lan.1/24" dev lan
  in_ns "$ns" ip link set wan up
  in_ns "$ns" ip link set lan up
  in_ns "$ns" ip link set lo up
  case $kind in
    prc|sym)
      if [ "$kind" = sym ]; then
        in_ns "$ns" iptables -t nat -A POSTROUTING -o wan -j MASQUERADE --random
      else
        in_ns "$ns" iptables -t nat -A POSTROUTING -o wan -j MASQUERADE
      fi
      in_ns "$ns" iptables -P FORWARD DROP
      in_ns "$ns" iptables -A FORWARD -i lan -o wan -j ACCEPT
      in_ns "$ns" iptables -A FORWARD -i wan -o lan -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
      in_ns "$ns" iptables -A INPUT -i wan -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
      in_ns "$ns" iptables -A INPUT -i wan -j DROP
      ;;
    full)
      in_ns "$ns" iptables -t nat -A POSTROUTING -o wan -j MASQUERADE
      in_ns "$ns" iptables -t nat -A PREROUTING -i wan -j DNAT --to-destination "$lan.2"
      ;;
    bare)
      in_ns "$ns" iptables -t nat -A POSTROUTING -o wan -j MASQUERADE
      ;;
    *) echo "unknown router kind $kind" >&2; return 1 ;;
  esac
}

netns_site() {  # name lan_prefix
  local ns=$1 lan=$2
  in_ns "$ns" ip addr add "$lan.2/24" dev eth0
  in_ns "$ns" ip link set eth0 up
  in_ns "$ns" ip link set lo up
  in_ns "$ns" ip route add default via "$lan.1"
}

# netns_setup "name1 name2 ...": builds the topology; the given host names resolve to the
# internet's address inside both sites (/etc/netns/<ns>/hosts).
netns_setup() {
  local names=$1
  netns_cleanup
  for ns in $NS_INET $NS_RA $NS_RB $NS_A $NS_B; do ip netns add "$ns"; done

  in_ns $NS_INET ip link set lo up
  in_ns $NS_INET ip link add br0 type bridge
  in_ns $NS_INET ip addr add "$INET_IP/24" dev br0
  in_ns $NS_INET ip link set br0 up

  for r in ra rb; do
    local rns=${NS_PREFIX}-$r site=${NS_PREFIX}-${r#r}
    ip link add "${NS_PREFIX}-$r-w" type veth peer name wan netns "$rns"
    ip link set "${NS_PREFIX}-$r-w" netns $NS_INET
    in_ns $NS_INET ip link set "${NS_PREFIX}-$r-w" master br0 up
    ip link add "${NS_PREFIX}-$r-l" type veth peer name eth0 netns "$site"
    ip link set "${NS_PREFIX}-$r-l" netns "$rns"
    in_ns "$rns" ip link set "${NS_PREFIX}-$r-l" name lan
  done
  netns_router $NS_RA $RA_WAN 192.168.10 "${ROUTER_A:-prc}"
  netns_router $NS_RB $RB_WAN 192.168.20 "${ROUTER_B:-prc}"
  netns_site $NS_A 192.168.10
  netns_site $NS_B 192.168.20

  for ns in $NS_A $NS_B $NS_INET; do
    mkdir -p "/etc/netns/$ns"
    { echo "127.0.0.1 localhost"; for n in $names; do echo "$INET_IP $n"; done; } > "/etc/netns/$ns/hosts"
  done
}
