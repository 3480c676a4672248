#!/usr/bin/env bash
# Requests per second for a small (1 KiB) and a large (1 MiB) static file:
# the HTTP server session (examples/http_file_server, one poller thread)
# against nginx (one worker, sendfile on) serving the same files, measured
# with wrk in the same run, ours and nginx interleaved round by round
# (medians); prints the ratios.
#
#   bench/http_server_vs_nginx.sh [BUILD_DIR]     (default build/default)
#
# BENCH_SECONDS (default 5) is the length of each wrk run, BENCH_CONNECTIONS
# (default 32) the number of connections, BENCH_ROUNDS (default 3, 1 with
# BENCH_SECONDS=1) the rounds; CI runs it with BENCH_SECONDS=1.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/default}
seconds=${BENCH_SECONDS:-5}
connections=${BENCH_CONNECTIONS:-32}
if [ "$seconds" -le 1 ]; then rounds=${BENCH_ROUNDS:-1}; else rounds=${BENCH_ROUNDS:-3}; fi
server_bin=$build/examples/http_file_server
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

for tool in wrk python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool missing (apt-get install $tool)" >&2; exit 1; }
done
[ -x "$nginx_bin" ] || { echo "bench: nginx missing (apt-get install nginx-light)" >&2; exit 1; }
[ -x "$server_bin" ] || { echo "bench: $server_bin missing (build first)" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/html"
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 > "$work/html/small.txt"
head -c $((1024 * 1024)) /dev/urandom > "$work/html/large.bin"

wait_port() {
  python3 - "$1" <<'PY'
import socket, sys, time
deadline = time.time() + 10
while time.time() < deadline:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit(1)
PY
}

# Our server prints the port the system gave it.
"$server_bin" "$work/html" 0 --single 2> "$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$work/server.log" && break
  sleep 0.05
done
server_port=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$work/server.log" | grep -o '[0-9]*$')
wait_port "$server_port"

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
cat > "$work/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log warn;
$user_line
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  default_type application/octet-stream;
  client_body_temp_path $work/client_body_temp;
  proxy_temp_path $work/proxy_temp;
  fastcgi_temp_path $work/fastcgi_temp;
  uwsgi_temp_path $work/uwsgi_temp;
  scgi_temp_path $work/scgi_temp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/html;
    keepalive_requests 1000000;
  }
}
CONF
"$nginx_bin" -e "$work/error.log" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
wait_port "$nginx_port"

# Both must serve the same bytes before they are timed.
for f in small.txt large.bin; do
  curl -sf "http://127.0.0.1:$server_port/$f" | cmp - "$work/html/$f"
  curl -sf "http://127.0.0.1:$nginx_port/$f" | cmp - "$work/html/$f"
done

rps() {
  local out
  out=$(wrk -t2 -c"$connections" -d"${seconds}s" "$1" 2>&1)
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "bench: errors against $1:" >&2
    echo "$out" >&2
  fi
  awk '/Requests\/sec:/ { print $2 }' <<<"$out"
}

median() { python3 -c 'import sys,statistics; v=[float(x) for x in sys.argv[1:] if x]; print(statistics.median(v) if v else 0)' "$@"; }
echo "load: $(uptime)"
echo "http_server_vs_nginx: ${connections} connections, ${seconds}s each, ${rounds} rounds"
for f in small.txt large.bin; do
  o=() n=()
  for _ in $(seq "$rounds"); do
    o+=("$(rps "http://127.0.0.1:$server_port/$f")")
    n+=("$(rps "http://127.0.0.1:$nginx_port/$f")")
  done
  ours=$(median "${o[@]}")
  theirs=$(median "${n[@]}")
  ratio=$(python3 -c "print('%.3f' % ($ours / $theirs if $theirs else 0))")
  [ "$f" = small.txt ] && label="small file (1 KiB)" || label="large file (1 MiB)"
  echo "  $label"
  echo "    HttpSession (1 poller): ${ours} requests/s"
  echo "    nginx (1 worker):       ${theirs} requests/s"
  echo "    ratio ours/nginx:       ${ratio}"
done
echo "load: $(uptime)"
