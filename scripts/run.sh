#!/usr/bin/env bash
# Starts Unicorv in the foreground as root with its state in STATE_DIR, after
# writing the client configuration file that its components (and a user's
# REST clients) read: the generated authority and serving certificate, which
# the launcher creates under STATE_DIR/certs at start, and https://localhost:8443.
set -euo pipefail
bin=$(realpath "$1")
state=$2
if [[ $(id -u) -ne 0 ]]; then
  exec sudo --preserve-env=PATH bash "$0" "$bin" "$state"
fi
mkdir -p "$state"
config="$state/corvconfig"
if [[ ! -f $config ]]; then
  (umask 077 && cat > "$config.tmp") <<CONFIG
apiVersion: v1
kind: Config
preferences: {}
clusters:
- name: unicorv
  cluster:
    certificate-authority: $state/certs/ca.crt
    server: https://localhost:8443
users:
- name: unicorv
  user:
    client-certificate: $state/certs/apiserver.crt
    client-key: $state/certs/apiserver.key
contexts:
- name: unicorv
  context:
    cluster: unicorv
    user: unicorv
current-context: unicorv
CONFIG
  mv "$config.tmp" "$config"
fi
echo "Unicorv state: $state (client configuration: $config); logs go to standard error"
exec "$bin" --unicorv-directory "$state"
