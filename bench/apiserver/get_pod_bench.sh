#!/usr/bin/env bash
# GET of one pod through the API server's whole chain in the real binary,
# beside nginx serving the same bytes over TLS on the same machine, one run:
# the idle process's threads and resident memory (20 s after ready), then
# 64 connections over HTTP/2 and HTTP/1.1 with a bearer token (h2load), one
# HTTP/2 connection with 100 streams and one with one GET at a time (where
# every hand-off adds to each GET's latency), each also as the process's CPU
# time per request (which a loaded machine moves less than the rates), the
# admin's client certificate (curl's parallel transfers, the same client
# against nginx); last, pod creates at 64 connections beside the store's
# own puts.
#
#   bench/apiserver/get_pod_bench.sh build/unicorv [seconds]
#
# With BENCH_PERF=PREFIX each token run of the process is also sampled by
# perf (call graphs, BENCH_PERF_GRAPH="--call-graph dwarf" where the code
# keeps no frame pointers) into PREFIX.h2-64, PREFIX.h1-64 and PREFIX.h2-1x100.
#
# With BENCH_SETTLE=S the threads and resident memory are printed again S
# seconds after the last load.
# BENCH_ARGS: more arguments for the process (split at blanks).
# With BENCH_LOG=FILE the process's standard error goes to FILE (else
# nowhere), and the creates run is followed by a count of the log's lines
# (both streams) that tell of a watch behind or cut off and of an informer
# that listed again.
# With BENCH_DRAIN=S the creates' CPU is also taken until S seconds after
# them (see below), and the puts only then.
# With BENCH_CREATES_ONLY=1 only the idle figures and the creates run (no
# nginx); the creates are then printed with the process's CPU per create and
# per put, and with BENCH_PERF sampled into PREFIX.creates.
#
# The process and nginx run pinned to the same cores (BENCH_CPUS, default
# 4-7; nginx with one worker per core), the clients to others
# (BENCH_CLIENT_CPUS, default 8-9): each rate is printed with the CPU time
# both servers spent per request in the same run, and the load average.
set -euo pipefail
bin=$1
secs=${2:-3}
export BENCH_CPUS=${BENCH_CPUS:-4-7}
client_cpus=${BENCH_CLIENT_CPUS:-8-9}
client_threads=$(taskset -c "$client_cpus" nproc)
client=(taskset -c "$client_cpus")
echo "server cores $BENCH_CPUS, client cores $client_cpus, load $(cut -d' ' -f1-3 /proc/loadavg)"
dir=$(mktemp -d)
cleanup() {
  if [[ -f $dir/nginx.pid ]]; then kill "$(cat "$dir/nginx.pid")" 2>/dev/null || true; fi
  if [[ -n ${pid:-} ]]; then kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
api=$(freeport); cl=$(freeport); pe=$(freeport)
echo 'tok,bench-admin,1,system:masters' > "$dir/tokens.csv"
# The node agent and the service proxy kept off this host's engine, ports,
# paths and packet filter, as the end-to-end suites keep them.
mapfile -t node_args < <(python3 - "$dir/node" "$(dirname "$0")/../../test/e2e" <<'PY'
import os, sys
sys.path.insert(0, sys.argv[2])
from lib.ports import proxy_args, reserve_port, runtime_args
d = sys.argv[1]
os.makedirs(d)
args = ["--extra-config", "corvlet.Port=%d" % reserve_port(),
        "--extra-config", "corvlet.HealthzPort=%d" % reserve_port(),
        # Not the fixed health ports: a launcher beside this one holding
        # them would answer for this one's components, which then never run.
        "--extra-config", "controller-manager.Port=%d" % reserve_port(),
        "--extra-config", "scheduler.Port=%d" % reserve_port(),
        "--extra-config", "corvlet.RegisterNode=false",
        "--extra-config", "corvlet.RootDirectory=" + os.path.join(d, "root"),
        *runtime_args(d), *proxy_args()]
print("\n".join(args))
PY
)
taskset -c "$BENCH_CPUS" "$bin" --unicorv-directory "$dir/state" --apiserver-port "$api" "${node_args[@]}" \
  --extra-config "hoard.LCUrls=http://127.0.0.1:$cl" --extra-config "hoard.ACUrls=http://127.0.0.1:$cl" \
  --extra-config "hoard.LPUrls=http://127.0.0.1:$pe" --extra-config "hoard.APUrls=http://127.0.0.1:$pe" \
  --extra-config "hoard.InitialCluster=default=http://127.0.0.1:$pe" \
  --extra-config "apiserver.Authentication.TokenFile.TokenFile=$dir/tokens.csv" ${BENCH_ARGS:-} > "$dir/out" 2>"${BENCH_LOG:-/dev/null}" &
pid=$!
for _ in $(seq 1200); do grep -q 'apiserver is ready!' "$dir/out" 2>/dev/null && break; sleep 0.1; done
certs=$dir/state/certs
base=https://127.0.0.1:$api
cert=(--cacert "$certs/ca.crt" --cert "$certs/apiserver.crt" --key "$certs/apiserver.key")
pod='{"apiVersion":"v1","kind":"Pod","metadata":{"name":"p"},"spec":{"automountServiceAccountToken":false,"containers":[{"name":"c","image":"busybox"}]}}'
for _ in $(seq 300); do
  code=$(curl -s -o "$dir/created" -w '%{http_code}' "${cert[@]}" -H 'Content-Type: application/json' \
    "$base/api/v1/namespaces/default/pods" -d "$pod")
  [[ $code == 201 || $code == 409 ]] && break
  sleep 0.2
done
path=/api/v1/namespaces/default/pods/p
curl -s "${cert[@]}" "$base$path" > "$dir/body"
echo "pod: $(wc -c < "$dir/body") bytes, token GET $(curl -sk -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer tok' "$base$path")"
sleep 20
echo "idle: $(ls /proc/$pid/task | wc -l) threads, $(awk '/VmRSS/ {printf "%.1f MB", $2/1024}' /proc/$pid/status)"

ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
rate() { "${client[@]}" h2load "$@" 2>/dev/null | awk '/^finished in/ {gsub(",","",$4); print $4}'; }
# The process's CPU time (user and system, clock ticks) so far.
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
us_each() { python3 -c "print(round(($2-$1)*1e6/$(getconf CLK_TCK)/($3*$secs)))"; }
if [[ ${BENCH_CREATES_ONLY:-} != 1 ]]; then
source "$(dirname "$0")/../nginx_peer.sh"
nport=$(nginx_peer "$dir" "$dir/body" "$path")
nginx_url=https://127.0.0.1:$nport$path
for what in "h2 64:-t $client_threads -c 64 -m 1" "h1 64:--h1 -t $client_threads -c 64 -m 1" "h2 1x100:-c 1 -m 100" "h2 1x1:-c 1 -m 1"; do
  name=${what%%:*}; args=${what#*:}
  if [[ -n ${BENCH_PERF:-} ]]; then
    perf record -q -e cpu-clock -F 1999 ${BENCH_PERF_GRAPH:--g} -p "$pid" -o "$BENCH_PERF.${name// /-}" 2>/dev/null &
    perf_pid=$!
  fi
  t0=$(ticks)
  u=$(rate $args -D "$secs" -H "Authorization: Bearer tok" "$base$path")
  t1=$(ticks)
  if [[ -n ${BENCH_PERF:-} ]]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
  n0=$(nginx_cpu_ticks "$dir")
  n=$(rate $args -D "$secs" "$nginx_url")
  n1=$(nginx_cpu_ticks "$dir")
  cu=$(us_each "$t0" "$t1" "$u"); cn=$(us_each "$n0" "$n1" "$n")
  echo "token $name: unicorv $u req/s ($cu us of CPU each), nginx $n req/s ($cn us each): rate $(ratio "$u" "$n")x, CPU $(ratio "$cu" "$cn")x; load $(cut -d' ' -f1 /proc/loadavg)"
done
# The client certificate: curl's parallel transfers, 64 at once.
crate() {
  local url=$1 n=4000 t
  shift
  t=$( { /usr/bin/time -f %e "${client[@]}" curl -s -Z --parallel-max 64 "$@" "$url?n=[1-$n]" > /dev/null; } 2>&1 | tail -1)
  python3 -c "print(round($n/$t))"
}
for proto in --http2 --http1.1; do
  t0=$(ticks)
  u=$(crate "$base$path" $proto "${cert[@]}")
  t1=$(ticks)
  n0=$(nginx_cpu_ticks "$dir")
  n=$(crate "$nginx_url" $proto -k)
  n1=$(nginx_cpu_ticks "$dir")
  cu=$(python3 -c "print(round(($t1-$t0)*1e6/$(getconf CLK_TCK)/4000))")
  cn=$(python3 -c "print(round(($n1-$n0)*1e6/$(getconf CLK_TCK)/4000))")
  echo "certificate $proto 64: unicorv $u req/s ($cu us each), nginx $n req/s ($cn us each) (curl): rate $(ratio "$u" "$n")x"
done
fi
# Pod creates (generated names) at 64 connections with the token beside the
# store's own puts of 1 KB through its JSON gateway, both h2load over HTTP/1.1.
echo '{"apiVersion":"v1","kind":"Pod","metadata":{"generateName":"g-"},"spec":{"automountServiceAccountToken":false,"containers":[{"name":"c","image":"busybox"}]}}' > "$dir/pod.json"
python3 -c "import base64,json; print(json.dumps({'key': base64.b64encode(b'bench-key').decode(), 'value': base64.b64encode(b'x'*1000).decode()}))" > "$dir/put.json"
if [[ -n ${BENCH_PERF:-} ]]; then
  perf record -q -e cpu-clock -F 1999 ${BENCH_PERF_GRAPH:--g} -p "$pid" -o "$BENCH_PERF.creates" 2>/dev/null &
  perf_pid=$!
fi
t0=$(ticks)
c=$(rate --h1 -c 64 -m 1 -D "$secs" -d "$dir/pod.json" -H 'Content-Type: application/json' -H "Authorization: Bearer tok" "$base/api/v1/namespaces/default/pods")
t1=$(ticks)
if [[ -n ${BENCH_PERF:-} ]]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
# With BENCH_DRAIN=S the puts wait S seconds after the creates: the CPU the
# creates set off in the process's own components (the scheduler, the
# controllers, the informers catching up) is then counted to the creates,
# not to the puts that follow.
if [[ -n ${BENCH_DRAIN:-} ]]; then
  sleep "$BENCH_DRAIN"
  t1d=$(ticks)
  echo "creates with what they set off until ${BENCH_DRAIN} s after: $(us_each "$t0" "$t1d" "$c") us of CPU each"
fi
tp=${t1d:-$t1}
p=$(rate --h1 -c 64 -m 1 -D "$secs" -d "$dir/put.json" "http://127.0.0.1:$cl/v3alpha/kv/put")
t2=$(ticks)
echo "creates h1 64: unicorv $c/s ($(us_each "$t0" "$t1" "$c") us of CPU each), store puts $p/s ($(us_each "$tp" "$t2" "$p") us each), ratio $(ratio "$c" "$p"); load $(cut -d' ' -f1 /proc/loadavg)"
if [[ -n ${BENCH_LOG:-} ]]; then
  for what in "Fast watcher, slow processing" "Forcing watcher close" "fell behind" "too old resource version" "watch of .* ended with"; do
    echo "log lines \"$what\": $(cat "$dir/out" "$BENCH_LOG" | grep -c -- "$what" || true)"
  done
fi
echo "after load: $(ls /proc/$pid/task | wc -l) threads, $(awk '/VmRSS/ {printf "%.1f MB", $2/1024}' /proc/$pid/status)"
# With BENCH_SETTLE=S, the same S seconds later (what the load left behind).
if [[ -n ${BENCH_SETTLE:-} ]]; then
  sleep "$BENCH_SETTLE"
  echo "${BENCH_SETTLE} s after the load: $(ls /proc/$pid/task | wc -l) threads, $(awk '/VmRSS/ {r=$2} /RssAnon/ {a=$2} END {printf "%.1f MB (%.1f MB anonymous)", r/1024, a/1024}' /proc/$pid/status)"
fi
