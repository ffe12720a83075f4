#!/usr/bin/env bash
# The generic server's serving shape beside nginx, one run: idle threads and
# resident memory; threads with 5,000 idle TLS connections held open and a
# GET's time during them against alone; GET /healthz through the whole
# filter chain (bearer token) at 64 connections over HTTP/2 and HTTP/1.1 and
# over one HTTP/2 connection with 100 streams, beside nginx serving the same
# bytes over TLS.
#
#   bench/genericserver/loops_bench.sh build/test/e2e/genericserver/genericserver_e2e_server [seconds]
set -euo pipefail
server=$1
secs=${2:-3}
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; if [[ -f $dir/nginx.pid ]]; then kill "$(cat "$dir/nginx.pid")" 2>/dev/null || true; fi; rm -rf "$dir"' EXIT

threads() { ls /proc/$1/task | wc -l; }
rss() { awk '/VmRSS/ {printf "%.1f MB", $2/1024}' /proc/$1/status; }

mkfifo "$dir/in"
"$server" "$dir" tok 60000 0 < "$dir/in" > "$dir/out" 2>/dev/null &
pid=$!
exec 3> "$dir/in"
for _ in $(seq 600); do grep -q '^PORT' "$dir/out" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/^PORT/ {print $2}' "$dir/out")
url=https://127.0.0.1:$port/healthz
curl -sk -H "Authorization: Bearer tok" "$url" > "$dir/body"
sleep 2
echo "idle: $(threads $pid) threads, $(rss $pid)"

alone=$(for _ in 1 2 3 4 5; do curl -sk -o /dev/null -w '%{time_total}\n' -H "Authorization: Bearer tok" "$url"; done | sort -n | sed -n 3p)
python3 - "$port" 5000 > "$dir/idle" 3>&- <<'PY' &
import socket, ssl, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
conns = []
for _ in range(n):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
    conns.append(s)
print("open", len(conns), flush=True)
time.sleep(30)
PY
idle_pid=$!
for _ in $(seq 1200); do grep -q '^open' "$dir/idle" 2>/dev/null && break; sleep 0.1; done
during=$(for _ in 1 2 3 4 5; do curl -sk -o /dev/null -w '%{time_total}\n' -H "Authorization: Bearer tok" "$url"; done | sort -n | sed -n 3p)
echo "5,000 idle TLS connections: $(threads $pid) threads, $(rss $pid); GET median ${during}s during vs ${alone}s alone"
kill $idle_pid 2>/dev/null || true
wait $idle_pid 2>/dev/null || true

# nginx with the same body over TLS.
source "$(dirname "$0")/../nginx_peer.sh"
nport=$(nginx_peer "$dir" "$dir/body" /healthz)
rate() { h2load "$@" 2>/dev/null | awk '/^finished in/ {gsub(",","",$4); print $4}'; }
for what in "h2 64:-c 64 -m 1" "h1 64:--h1 -c 64 -m 1" "h2 1x100:-c 1 -m 100"; do
  name=${what%%:*}; args=${what#*:}
  u=$(rate $args -D $secs -H "Authorization: Bearer tok" "$url")
  n=$(rate $args -D $secs "https://127.0.0.1:$nport/healthz")
  echo "$name: unicorv $u req/s, nginx $n req/s, ratio $(python3 -c "print(f'{$u/$n:.2f}')")"
done
echo "after load: $(threads $pid) threads, $(rss $pid)"
exec 3>&-
wait $pid || true
