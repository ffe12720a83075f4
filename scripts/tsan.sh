#!/usr/bin/env bash
# Builds the tests (and their corpus replays) of every module under hoard/,
# machinery/ and client/ in a ThreadSanitizer build and runs them with ctest.
# A reported race fails its test; the reports are in
# <build>/Testing/Temporary/LastTest.log. Modules whose tests take more than
# a minute under the sanitizer are left out (slow below).
#
# usage: tsan.sh <tsan build dir> [jobs]
set -euo pipefail
build=$1
jobs=${2:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
# Module labels (a test target's name without unicorv_ and _test), "|"
# between them.
slow=''
targets=$(ninja -C "$build" -t targets all |
  grep -oE '^(unicorv_(hoard|machinery|client)_[a-z0-9_]*_test|(hoard|machinery|client)_[a-z0-9_]*_replay): phony' |
  cut -d: -f1 | sort -u | { grep -vE "^(unicorv_(${slow})_test|(${slow})_[a-z0-9_]*_replay)$" || true; })
cmake --build "$build" -j "$jobs" --target $targets
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp ${TSAN_OPTIONS:-}"
cd "$build" && ctest -j "$jobs" --timeout 900 --output-on-failure -L '^(hoard|machinery|client)' -LE "^(${slow})$"
