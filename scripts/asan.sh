#!/usr/bin/env bash
# Runs the whole suite of a sanitized build (make asan, make test). The
# sanitizers end a process at its first report, so a report in a test binary
# fails its test. The servers an end-to-end test starts write to files and
# pipes the test owns, where a report could pass unseen: so every process of
# the run writes its reports into <build>/sanitizer-reports/ (named by binary
# and process id), and the run fails when any is there, printing each.
#
# usage: asan.sh <sanitized build dir> [jobs [ctest arguments, e.g. -R regex]]
set -euo pipefail
build=$(cd "$1" && pwd)
jobs=${2:-$(nproc)}
shift $(( $# < 2 ? $# : 2 ))
root=$(cd "$(dirname "$0")/.." && pwd)
reports=${SANITIZER_REPORTS:-$build/sanitizer-reports}
rm -rf "$reports"
mkdir -p "$reports"
# Options given by the caller come last and win.
log="log_path=$reports/report:log_exe_name=1"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:$log${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1:$log${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# A build folder whose suite never ran has no timings: ctest would start the
# long end-to-end entries last, in number order, and wait on them at the end.
costs=$build/Testing/Temporary/CTestCostData.txt
if [[ ! -s $costs && -f $root/scripts/test_costs.txt ]]; then
  mkdir -p "$(dirname "$costs")"
  grep -v '^#' "$root/scripts/test_costs.txt" > "$costs"
fi
# The node suites' agents read how full the disk is (image collection,
# eviction): the room left before and after goes into the log.
df -h "$build" /tmp | sed 's/^/disk: /'
# The suites' temporary directories take up to about 4 GB at once, and the
# store the end-to-end tests start refuses writes (507) on a nearly full disk.
free_kb() { df --output=avail -k "$1" | tail -1; }
low=""
for d in "$build" /tmp; do
  (( $(free_kb "$d") >= 5 * 1024 * 1024 )) || low+=" $d"
done
[[ -z $low ]] || echo "disk: less than 5 GB free under$low: the end-to-end suites may fail for want of space"
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900 "$@") || status=$?
df -h "$build" /tmp | sed 's/^/disk: /'
/usr/bin/python3 "$root/scripts/sanitizer_reports.py" "$reports" || status=1
# A failure's output sits among thousands of lines: its tail comes last.
(( status == 0 )) || /usr/bin/python3 "$root/scripts/failed_tails.py" "$build" 40
(( status == 0 )) || [[ -z $low ]] || echo "disk: less than 5 GB free under$low when the suites started"
exit $status
