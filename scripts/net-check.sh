#!/usr/bin/env bash
# Fits on shards across hosts joined by real sockets: a few network namespaces on one bridge,
# each a host with its own address, the session in one of them and a worker in each of the
# others, started through an rsh command that enters the host's namespace. Faults are made
# the way a network makes them: a host's link taken down (its connections stay established,
# and nothing tells the session), and brought up again. As root; every namespace and process
# it made is removed at the end, by the names it gave them.
#
# With a delay (ms), each worker host's link runs through a vde hub and a wirefilter that
# holds every frame that long, both ways (this kernel has no netem): a request and its
# reply cross two delayed hops.
#
#   bash scripts/net-check.sh [hosts] [delay_ms]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "net-check: needs root (network namespaces)" >&2
  exit 1
fi
hosts=${1:-3}
delay=${2:-0}
# Debian's iproute2 for the hosts, and vde2 for the delays.
need=()
command -v ip >/dev/null || need+=(iproute2)
[ "$delay" -gt 0 ] && ! command -v wirefilter >/dev/null && need+=(vde2)
if [ "${#need[@]}" -gt 0 ]; then
  apt-get install -y "${need[@]}" >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y "${need[@]}" >/dev/null; } ||
    { echo "net-check: cannot install ${need[*]}" >&2; exit 1; }
fi
tag="vn$$"
hub="${tag}hub"
net="10.213.$(( $$ % 200 + 20 ))"
namespaces=()
vde_dirs=()

cleanup() {
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -f "${rsh:-}"
  for dir in "${vde_dirs[@]}"; do rm -rf "$dir"; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$hub"
namespaces+=("$hub")
ip -n "$hub" link add br0 type bridge
ip -n "$hub" link set br0 up
ip -n "$hub" link set lo up

# Host 0 is the session's; hosts 1 to n run the workers.
for i in $(seq 0 "$hosts"); do
  ns="${tag}h$i"
  ip netns add "$ns"
  namespaces+=("$ns")
  ip -n "$hub" link add "p$i" type veth peer name eth0 netns "$ns"
  ip -n "$hub" link set "p$i" master br0 up
  ip -n "$ns" addr add "$net.$(( i + 10 ))/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
  # The worker host's link delayed: its veth on a bridge of its own with tap a$i, a vde hub
  # on that tap, and a wirefilter from the hub to tap b$i on the network's bridge. Both run
  # in the hub's namespace, so that deleting it ends them.
  if [ "$delay" -gt 0 ] && [ "$i" -gt 0 ]; then
    dir=$(mktemp -d)
    vde_dirs+=("$dir")
    ip -n "$hub" link add "d$i" type bridge
    ip -n "$hub" tuntap add "a$i" mode tap
    ip -n "$hub" tuntap add "b$i" mode tap
    ip -n "$hub" link set "p$i" nomaster
    ip -n "$hub" link set "p$i" master "d$i"
    ip -n "$hub" link set "a$i" master "d$i"
    ip -n "$hub" link set "b$i" master br0
    for dev in "d$i" "a$i" "b$i"; do ip -n "$hub" link set "$dev" up; done
    ip netns exec "$hub" vde_switch --daemon --hub --tap "a$i" --sock "$dir/switch" \
      </dev/null >"$dir/switch.log" 2>&1
    ip netns exec "$hub" setsid -f sh -c \
      "sleep infinity | wirefilter -v $dir/switch:tap://b$i -d $delay" \
      </dev/null >"$dir/wirefilter.log" 2>&1
  fi
done

# parallel's rsh call: rsh [-l user] host command; the host's address names its namespace.
rsh=$(mktemp)
cat > "$rsh" <<RSH
#!/usr/bin/env bash
[ "\$1" = "-l" ] && shift 2
host=\$1; shift
exec ip netns exec "${tag}h\$(( \${host##*.} - 10 ))" sh -c "\$*"
RSH
chmod +x "$rsh"

set +e
NET_CHECK_RSH="$rsh" NET_CHECK_NET="$net" NET_CHECK_HOSTS="$hosts" NET_CHECK_TAG="$tag" \
  NET_CHECK_DELAY="$delay" \
  timeout 1200 ip netns exec "${tag}h0" Rscript tests/net/net_check.R
exit $?
