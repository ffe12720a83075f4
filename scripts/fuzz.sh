#!/usr/bin/env bash
# Runs each libFuzzer target for SECONDS on its seed corpus; new crashers are
# left in the target's corpus folder's crashers/ for a regression case.
set -euo pipefail
build=$1
seconds=$2
src=$(cd "$(dirname "$0")/.." && pwd)
while IFS= read -r -d '' target; do
  name=$(basename "$target")
  corpus=$(find "$src" -type d -name "${name}_corpus" -not -path "*/build*" | head -n1)
  work=$(mktemp -d)
  echo "== $name (${seconds}s)"
  "$target" -max_total_time="$seconds" -artifact_prefix="$work/" "$work" ${corpus:+"$corpus"}
done < <(find "$build" -type f -executable -name '*_fuzz' -print0)
