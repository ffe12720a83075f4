#!/usr/bin/env bash
# One rule sync of the iptables proxier with nothing changed, beside the
# same restore text loaded again alone by iptables-restore (the peer), in a
# network namespace of its own: 1,000 Services x 2 endpoints are loaded, then
# N syncs each print "sync MS restore MS". The proxier runs in the
# namespace-test driver of pkg/proxy/nstest (optimised build), pinned with
# every program it runs to BENCH_CPUS (default 13-14). Needs root.
#
#   bench/proxy/sync_bench.sh build/pkg/proxy/nstest/unicorv_pkg_proxy_nstest_test [N] [services] [endpoints]
set -euo pipefail
bin=$(realpath "$1")
n=${2:-8}
services=${3:-1000}
endpoints=${4:-2}
cpus=${BENCH_CPUS:-13-14}
ns=bench-proxy-$$
ip netns add "$ns"
trap 'ip netns del "$ns"' EXIT
ip netns exec "$ns" ip link set lo up
echo "cores $cpus, load $(cut -d' ' -f1-3 /proc/loadavg)"
# The sync loop's minimum period (30 s) keeps its own syncs out of the way.
{
  echo synced
  sleep 2
  echo "bulk $services $endpoints"
  for _ in $(seq "$n"); do echo "bulk 0 0"; done
  echo quit
} | ip netns exec "$ns" taskset -c "$cpus" "$bin" --proxy-driver iptables 30000 2>/dev/null |
  awk '/^ok sync/ {i++; kind = i == 1 ? "first" : "steady"; printf "%s sync %d ms, restore alone %d ms, %d bytes, ratio %.2f\n", kind, $3, $11, $13, $3 / $11}'
