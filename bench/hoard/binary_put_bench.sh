#!/usr/bin/env bash
# Puts from outside clients through the real binary's store port (gRPC on
# loopback, plaintext or, with BENCH_TLS=1, TLS with the client certificate
# the launcher writes), for one or more builds in turn, ROUNDS times:
# each run prints the puts per second, the process's CPU time and thread
# sleeps (voluntary switches) per put, the puts per fdatasync of the store's
# log and the mean time of those syncs (a run slowed by its disk shows
# there), the process's threads idle and right after the load, and the load
# average. The process runs pinned to
# BENCH_CPUS (default 4-7), the load to BENCH_CLIENT_CPUS (default 8-11).
#
#   bench/hoard/binary_put_bench.sh PUT_LOAD CLIENTS SECONDS ROUNDS BIN [BIN ...]
#
# PUT_LOAD is the hoard_put_load binary (bench/hoard/put_load.cc). With
# BENCH_PERF=FILE each load is also sampled by perf (flat, no call graphs
# unless BENCH_PERF_GRAPH names them) into FILE.N, N counting the runs.
# With BENCH_THREADS=1 each run also prints the CPU each thread name took
# per put (threads of one name summed) and their voluntary switches per put.
# With BENCH_TLS=1 and BENCH_PEERS=1 each round also runs the TLS peers
# (hoard_tls_peer, beside PUT_LOAD) on the same cores with the first build's
# certificates: "tls" answers at once (the TLS round trip), "tls+sync" after
# one fdatasync per batch on the same disk.
# With BENCH_TLS=1 and BENCH_HANDOVER=1 a TLS connection that opens with a
# gRPC call is handed to the gRPC server whole (hoard.ClientGRPCHandover)
# instead of each call going through the relay.
set -euo pipefail
load=$1 clients=$2 secs=$3 rounds=$4
shift 4
cpus=${BENCH_CPUS:-4-7}
client_cpus=${BENCH_CLIENT_CPUS:-8-11}
here=$(dirname "$0")
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
scheme=http
[[ ${BENCH_TLS:-} == 1 ]] && scheme=https
store_args=()
[[ ${BENCH_HANDOVER:-} == 1 ]] && store_args=(--extra-config hoard.ClientGRPCHandover=true)
# The log's fsync count and the seconds they took.
fsyncs() { curl -s "${tls_args[@]}" "$scheme://127.0.0.1:$1/metrics" | awk '/^hoard_disk_wal_fsync_duration_seconds_count/ {c=$2} /^hoard_disk_wal_fsync_duration_seconds_sum/ {s=$2} END {print c, s}'; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Voluntary context switches (sleeps) of the process's threads.
vcs() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s + 0}'; }
# tid, name, CPU ticks, voluntary switches of each of the process's threads.
threads() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s\t%s\t%s\t%s\n' "${t##*/}" "$(cat "$t/comm" 2>/dev/null)" \
      "$(awk '{print $14 + $15}' "$t/stat" 2>/dev/null)" "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null)"
  done
}
per_thread() {
  python3 - "$1/threads0" "$1/threads1" "$2" "$secs" "$(getconf CLK_TCK)" <<'PY'
import collections, json, sys
def rows(p):
    out = {}
    for line in open(p):
        f = line.rstrip("\n").split("\t")
        if len(f) == 4 and f[2]: out[f[0]] = (f[1], int(f[2]), int(f[3] or 0))
    return out
a, b = rows(sys.argv[1]), rows(sys.argv[2])
puts = json.loads(sys.argv[3])["puts_per_s"] * float(sys.argv[4])
hz = float(sys.argv[5])
by = collections.defaultdict(lambda: [0, 0.0, 0.0])
for tid, (name, t, v) in b.items():
    t0, v0 = a.get(tid, (name, 0, 0))[1:]
    by[name][0] += 1; by[name][1] += t - t0; by[name][2] += v - v0
for name, (n, t, v) in sorted(by.items(), key=lambda x: -x[1][1]):
    if t > 0: print(f"  {name} x{n}: {t * 1e6 / hz / puts:.1f} us of CPU, {v / puts:.2f} sleeps per put")
top = sorted(b.items(), key=lambda x: -(x[1][1] - a.get(x[0], x[1])[1] if x[0] in a else x[1][1]))[:12]
print("  busiest threads: " + ", ".join(
    f"{tid} {name} {(t - a.get(tid, (0, 0, 0))[1]) * 1e6 / hz / puts:.1f} us/{(v - a.get(tid, (0, 0, 0))[2]) / puts:.2f}"
    for tid, (name, t, v) in top))
PY
}
one() {
  local bin=$1 dir pid api cl pe
  dir=$(mktemp -d)
  api=$(freeport); cl=$(freeport); pe=$(freeport)
  mapfile -t node_args < <(python3 - "$dir/node" "$here/../../test/e2e" <<'PY'
import os, sys
sys.path.insert(0, sys.argv[2])
from lib.ports import proxy_args, reserve_port, runtime_args
d = sys.argv[1]
os.makedirs(d)
args = ["--extra-config", "corvlet.Port=%d" % reserve_port(),
        "--extra-config", "corvlet.HealthzPort=%d" % reserve_port(),
        "--extra-config", "corvlet.RegisterNode=false",
        "--extra-config", "corvlet.RootDirectory=" + os.path.join(d, "root"),
        *runtime_args(d), *proxy_args()]
print("\n".join(args))
PY
  )
  taskset -c "$cpus" "$bin" --unicorv-directory "$dir/state" --apiserver-port "$api" "${node_args[@]}" \
    --extra-config "hoard.LCUrls=$scheme://127.0.0.1:$cl" --extra-config "hoard.ACUrls=$scheme://127.0.0.1:$cl" \
    --extra-config "hoard.LPUrls=http://127.0.0.1:$pe" --extra-config "hoard.APUrls=http://127.0.0.1:$pe" \
    --extra-config "hoard.InitialCluster=default=http://127.0.0.1:$pe" "${store_args[@]}" > "$dir/out" 2>/dev/null &
  pid=$!
  for _ in $(seq 1200); do grep -q 'apiserver is ready!' "$dir/out" 2>/dev/null && break; sleep 0.1; done
  sleep 20
  tls_args=()
  if [[ $scheme == https ]]; then
    tls_args=(--cacert "$dir/state/certs/hoard-ca.crt" --cert "$dir/state/certs/hoard-client.crt"
      --key "$dir/state/certs/hoard-client.key")
    export HOARD_PUT_LOAD_CERTS=$dir/state/certs
  fi
  local idle f0 t0 out t1 f1 after
  idle=$(ls "/proc/$pid/task" | wc -l)
  [[ -n ${BENCH_THREADS:-} ]] && threads "$pid" > "$dir/threads0"
  f0=$(fsyncs "$cl"); t0=$(ticks "$pid"); vcs0=$(vcs "$pid")
  local perf_pid=
  if [[ -n ${BENCH_PERF:-} ]]; then
    runs=$((runs + 1))
    perf record -q -e cpu-clock -F 999 ${BENCH_PERF_GRAPH:-} -p "$pid" -o "$BENCH_PERF.$runs" 2>/dev/null &
    perf_pid=$!
  fi
  out=$(taskset -c "$client_cpus" "$load" "$clients" "$secs" "127.0.0.1:$cl")
  if [[ -n $perf_pid ]]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
  t1=$(ticks "$pid"); vcs1=$(vcs "$pid"); f1=$(fsyncs "$cl")
  [[ -n ${BENCH_THREADS:-} ]] && threads "$pid" > "$dir/threads1" && per_thread "$dir" "$out"
  after=$(ls "/proc/$pid/task" | wc -l)
  kill -INT "$pid"; wait "$pid" 2>/dev/null || true
  if [[ -n $certs && ! -e $certs/hoard-ca.crt ]]; then cp "$dir"/state/certs/hoard-* "$certs"/; fi
  rm -rf "$dir"
  python3 - "$bin" "$out" "$t0" "$t1" "$f0" "$f1" "$secs" "$idle" "$after" "$(getconf CLK_TCK)" "$vcs0" "$vcs1" <<'PY'
import json, os, sys
bin, out, t0, t1, f0, f1, secs, idle, after, hz, v0, v1 = sys.argv[1:]
r = json.loads(out)
puts = r["puts_per_s"] * float(secs)
(c0, s0), (c1, s1) = (map(float, f.split()) for f in (f0, f1))
syncs = max(1.0, c1 - c0)
print(f"{os.path.basename(bin)}: {r['clients']} clients {r['puts_per_s']:.0f} puts/s, "
      f"{(float(t1) - float(t0)) * 1e6 / float(hz) / puts:.1f} us of CPU each, "
      f"{(float(v1) - float(v0)) / puts:.1f} sleeps each, "
      f"{puts / syncs:.0f} puts per fdatasync, fdatasync mean {(s1 - s0) * 1e6 / syncs:.0f} us, p50 {r['p50_us']} us, "
      f"errors {r['errors']}; threads idle {idle}, after {after}; load {open('/proc/loadavg').read().split()[0]}",
      flush=True)
PY
}
# A peer: hoard_tls_peer CERTS [SYNC_DIR] on the process's cores.
peer() {
  local name=$1 dir pid addr t0 t1 v0 v1 out counts syncs=0 puts=0 sync_us=0
  dir=$(mktemp -d --tmpdir="${BENCH_PEER_DIR:-/var/tmp}")
  coproc PEER { exec taskset -c "$cpus" "$(dirname "$load")/hoard_tls_peer" "$certs" ${2:+"$dir"}; }
  pid=$PEER_PID
  read -r _ addr <&"${PEER[0]}"
  t0=$(ticks "$pid"); v0=$(vcs "$pid")
  out=$(HOARD_PUT_LOAD_CERTS=$certs taskset -c "$client_cpus" "$load" "$clients" "$secs" "$addr")
  t1=$(ticks "$pid"); v1=$(vcs "$pid")
  local in=${PEER[1]} from=${PEER[0]}
  exec {in}>&-
  counts=$(cat <&"$from" || true)
  wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
  [[ -n $counts ]] && read -r _ syncs _ puts _ sync_us <<<"$counts"
  python3 - "$name" "$out" "$t0" "$t1" "$secs" "$syncs" "$puts" "$(getconf CLK_TCK)" "$v0" "$v1" "$sync_us" <<'PY'
import json, sys
name, out, t0, t1, secs, syncs, puts_synced, hz, v0, v1, sync_us = sys.argv[1:]
r = json.loads(out)
puts = r["puts_per_s"] * float(secs)
per_sync = (f"{float(puts_synced) / max(1.0, float(syncs)):.0f} puts per fdatasync, "
            f"write+fdatasync mean {float(sync_us or 0) / max(1.0, float(syncs)):.0f} us, ") if int(syncs) else ""
print(f"peer {name}: {r['clients']} clients {r['puts_per_s']:.0f} puts/s, "
      f"{(float(t1) - float(t0)) * 1e6 / float(hz) / puts:.1f} us of CPU each, "
      f"{(float(v1) - float(v0)) / puts:.1f} sleeps each, {per_sync}"
      f"p50 {r['p50_us']} us, errors {r['errors']}; load {open('/proc/loadavg').read().split()[0]}", flush=True)
PY
}
certs=
if [[ -n ${BENCH_PEERS:-} && $scheme == https ]]; then
  certs=${BENCH_CERTS:-}  # a directory to keep them in (for profiling a peer from outside)
  [[ -z $certs ]] && certs=$(mktemp -d) && trap 'rm -rf "$certs"' EXIT
  mkdir -p "$certs"
fi
runs=0
for _ in $(seq "$rounds"); do
  for b in "$@"; do one "$b"; done
  if [[ -n $certs ]]; then peer tls; peer tls+sync 1; fi
done
