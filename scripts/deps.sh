#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Unicorv need,
# then the Swagger UI distribution the API server embeds (scripts/swagger_ui.sh).
# Idempotent: packages already installed are skipped, and the package lists are
# refreshed at most once per run, only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache lld pkg-config
  libssl-dev libcrypt-dev libboost-dev libnghttp2-dev zlib1g-dev
  libgrpc++-dev libabsl-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  rapidjson-dev libyaml-cpp-dev libspdlog-dev libfmt-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev libdbus-1-dev
  clang libclang-rt-14-dev llvm
  openssl curl python3 python3-grpcio python3-grpc-tools python3-protobuf python3-dbus python3-gi dbus-daemon
  liblmdb-dev libsodium-dev libre2-dev python3-prometheus-client libssh-dev
)
# Independent peers that benchmarks measure against (make bench only).
[[ "${UNICORV_DEPS_BENCH:-0}" == 1 ]] && packages+=(libcurl4-openssl-dev nghttp2-client wrk nginx-light)
[[ "${UNICORV_DEPS_NODE:-1}" == 1 ]] && packages+=(docker.io iptables conntrack ebtables ipset iproute2 util-linux mount e2fsprogs containernetworking-plugins busybox-static git socat open-iscsi ethtool)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Swagger UI the API server embeds (npm package, pinned).
bash "$(dirname "$0")/swagger_ui.sh"
