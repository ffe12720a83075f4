# Sourced by the benchmarks that put nginx beside a Unicorv server.
# nginx_peer DIR BODY URL_PATH: serves the bytes of BODY at URL_PATH over TLS
# (HTTP/2 and HTTP/1.1, a throw-away certificate) from DIR, started in the
# background with every worker; prints its port. The caller stops it with
# `kill "$(cat DIR/nginx.pid)"`. With BENCH_CPUS set (a taskset list), nginx
# runs pinned to those cores with one worker per core, like the server it
# stands beside.
nginx_peer() {
  local dir=$1 body=$2 path=$3 port workers= pin=()
  if [[ -n ${BENCH_CPUS:-} ]]; then
    workers=$(taskset -c "$BENCH_CPUS" nproc)
    pin=(taskset -c "$BENCH_CPUS")
  fi
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout "$dir/k.pem" -out "$dir/c.pem" 2>/dev/null
  mkdir -p "$dir/www$(dirname "$path")"
  cp "$body" "$dir/www$path"
  # Started as root, its workers run as an unprivileged user: they must be
  # able to pass through DIR (a private temporary directory) to the files.
  chmod o+x "$dir"
  cat > "$dir/nginx.conf" <<NG
worker_processes ${workers:-auto}; pid $dir/nginx.pid; error_log $dir/nginx.err; daemon on;
events { worker_connections 4096; }
http { access_log off; server { listen 127.0.0.1:$port ssl http2; ssl_certificate $dir/c.pem; ssl_certificate_key $dir/k.pem;
  keepalive_requests 1000000; location / { root $dir/www; default_type application/json; } } }
NG
  # Without the caller's descriptors: a server that ends when its input does
  # must not wait for nginx.
  "${pin[@]}" nginx -c "$dir/nginx.conf" -p "$dir" 3>&- 4>&-
  echo "$port"
}

# nginx_cpu_ticks DIR: the CPU time (user and system, clock ticks) of the
# nginx started in DIR, its master and workers.
nginx_cpu_ticks() {
  local master pid files=()
  master=$(cat "$1/nginx.pid")
  for pid in "$master" $(cat "/proc/$master/task/$master/children"); do files+=("/proc/$pid/stat"); done
  cat "${files[@]}" 2>/dev/null | awk '{sub(/^.*\) /, ""); t += $12 + $13} END {print t}'
}
