#!/usr/bin/env bash
# Starts Unicorv in the foreground as root with its state in STATE_DIR, after
# the container engine: when none answers on its default socket, Debian's is
# started in the background (its log in STATE_DIR/dockerd.log), and the pod
# sandbox image is imported from PAUSE_PROGRAM when missing. The
# launcher writes the client configuration file that its components (and a
# user's REST clients) read: the generated authority and admin certificate
# under STATE_DIR/certs, and https://localhost:<API server port>.
set -euo pipefail
bin=$(realpath "$1")
state=$2
pause=$(realpath "$3")
if [[ $(id -u) -ne 0 ]]; then
  exec sudo --preserve-env=PATH bash "$0" "$bin" "$state" "$pause"
fi
mkdir -p "$state"
python3 "$(dirname "$0")/node_engine.py" host --state "$state" --pause "$pause"
config="$state/corvconfig"  # written by the launcher at every start
echo "Unicorv state: $state (client configuration: $config); logs go to standard error"
# The store's client port takes only certificates of the store's own
# authority, generated beside the others at the first start.
certs="$state/certs"
echo "The store: https://127.0.0.1:2379 with $certs/hoard-client.crt and its key, e.g."
echo "  curl --cacert $certs/hoard-ca.crt --cert $certs/hoard-client.crt --key $certs/hoard-client.key \\"
echo "    -X POST -d '{\"key\":\"AA==\",\"range_end\":\"AA==\",\"keys_only\":true}' https://127.0.0.1:2379/v3alpha/kv/range"
exec "$bin" --unicorv-directory "$state"
