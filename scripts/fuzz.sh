#!/usr/bin/env bash
# Runs each libFuzzer target for SECONDS, starting from its seed corpus. New
# inputs go to a scratch folder; crashers are written to crashers/ beside this
# script's checkout root, to be added to the target's corpus as regression cases.
set -euo pipefail
build=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$root/crashers"
while read -r target corpus; do
  [[ -x $target ]] || continue
  work=$(mktemp -d)
  echo "== $(basename "$target") (${seconds}s)"
  seeds=()
  [[ -d $corpus ]] && seeds=("$corpus")
  "$target" -max_total_time="$seconds" -artifact_prefix="$root/crashers/$(basename "$target")-" \
    "$work" "${seeds[@]}"
  rm -rf "$work"
done < "$build/fuzz_targets.txt"
