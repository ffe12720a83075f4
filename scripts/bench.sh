#!/usr/bin/env bash
# Runs every benchmark binary that the build produced.
set -euo pipefail
build=$1
shopt -s nullglob
for b in "$build"/bench/*/bench_*; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
echo "== launcher start-up"
python3 "$(dirname "$0")/../bench/launcher/startup_bench.py" "$build/unicorv"
echo "== API server"
python3 "$(dirname "$0")/../bench/apiserver/apiserver_bench.py" "$build/unicorv"
echo "== controller manager"
python3 "$(dirname "$0")/../bench/controllers/controllers_bench.py" "$build/unicorv"
echo "== scheduler end to end"
python3 "$(dirname "$0")/../bench/scheduler/e2e_bench.py" "$build/unicorv" 100 10000 scheduler.CorvAPIQPS=1000 scheduler.CorvAPIBurst=1000
echo "== store: three members beside one"
/usr/bin/python3 "$(dirname "$0")/../bench/hoard/cluster_bench.py" "$build/unicorv" "$build/bench/hoard/hoard_put_load"
echo "== node test bed"
python3 "$(dirname "$0")/../bench/node/bed_bench.py" "$build/cmd/pause/unicorv-pause"
