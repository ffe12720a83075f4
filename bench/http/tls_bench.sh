#!/bin/sh
# Installs the load generators and the reference server of the TLS serving
# benchmark (Debian packages, used here only), then runs it.
#   bench/http/tls_bench.sh <build dir>
set -e
build=${1:-build}
missing=""
command -v h2load >/dev/null 2>&1 || missing="$missing nghttp2-client"
command -v wrk >/dev/null 2>&1 || missing="$missing wrk"
command -v nginx >/dev/null 2>&1 || missing="$missing nginx-light"
if [ -n "$missing" ]; then
  apt-get update -qq
  # No service is started: the benchmark runs its own nginx on a free port.
  own_policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
    own_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
  [ -n "$own_policy" ] && rm -f /usr/sbin/policy-rc.d
fi
cmake --build "$build" --target bench_http_tls -j3
exec "$build/bench/http/bench_http_tls" --benchmark_counters_tabular=true
