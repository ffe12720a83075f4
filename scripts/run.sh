#!/usr/bin/env bash
# Starts Unicorv in the foreground as root with its state in STATE_DIR.
set -euo pipefail
bin=$1
state=$2
if [[ $(id -u) -ne 0 ]]; then
  exec sudo --preserve-env=PATH bash "$0" "$@"
fi
mkdir -p "$state"
echo "Unicorv state: $state (logs on standard error)"
exec "$bin" --state-dir "$state"
