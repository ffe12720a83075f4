#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for SECONDS each, JOBS at a
# time, starting from its seed corpus. Everything a run writes stays under
# <build>/fuzz/<target>/: the scratch corpus, the log and any crasher (to be
# added to the target's corpus as a regression case). A crashing target does
# not stop the others; every crash is listed at the end and fails the run.
#
# usage: fuzz.sh <fuzz build dir> <seconds> [jobs]
set -uo pipefail
build=$(cd "$1" && pwd)
seconds=$2
jobs=${3:-$(nproc)}
out=$build/fuzz
[[ -f $build/fuzz_targets.txt ]] || { echo "no fuzz targets in $build" >&2; exit 2; }

run_one() {
  local target=$1 corpus=$2 name dir seeds=() rc
  name=$(basename "$target")
  dir=$out/$name
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/crashers"
  [[ -d $corpus ]] && seeds=("$corpus")
  # New inputs go to the scratch corpus only; the seeds are read, not written.
  "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/crashers/" \
    "$dir/corpus" "${seeds[@]}" >"$dir/log" 2>&1
  rc=$?
  echo "$rc" >"$dir/rc"
  local execs
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' | tail -1)
  if [[ $rc -eq 0 ]]; then
    echo "ok    $name (${seconds}s, ${execs:-?} runs)"
  else
    echo "FAIL  $name (exit $rc)"
  fi
}

started=0
while read -r target corpus; do
  [[ -x $target ]] || { echo "missing $target" >&2; continue; }
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  run_one "$target" "$corpus" &
  started=$((started + 1))
done <"$build/fuzz_targets.txt"
wait

failed=0
echo
for rcfile in "$out"/*/rc; do
  [[ -f $rcfile ]] || continue
  [[ $(cat "$rcfile") == 0 ]] && continue
  dir=$(dirname "$rcfile")
  failed=$((failed + 1))
  echo "== $(basename "$dir"): $(grep -m1 -E 'ERROR: |==ERROR|runtime error|deadly signal|Assertion|out-of-memory|timeout' "$dir/log" || echo 'see log')"
  for f in "$dir"/crashers/*; do [[ -e $f ]] && echo "   input: $f"; done
  echo "   log:   $dir/log"
done
echo "fuzz: $started targets, $failed failed"
((failed == 0))
