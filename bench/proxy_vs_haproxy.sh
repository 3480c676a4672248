#!/usr/bin/env bash
# Throughput and request rate through the agent's local proxy, in one run:
#   - one large download through the proxy over the local link (plain TCP)
#     against curl directly from the same nginx, and against haproxy as a
#     reverse proxy that adds a header;
#   - the same over the relay link (TLS to nas1.localhost) against curl
#     directly over HTTPS;
#   - wrk small-file requests per second: direct, proxy, haproxy;
#   - a loopback socket pair's copy rate, the ceiling of any copying relay.
#
#   bench/proxy_vs_haproxy.sh [BUILD_DIR]     (default build/default)
#
# BENCH_SECONDS (default 5) is the length of each wrk run; with BENCH_SECONDS=1
# (CI) the download is 64 MiB instead of 1 GiB (BENCH_BYTES overrides).
# Aims: throughput at least 0.9 of direct, requests per second at least 0.8.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/default}
seconds=${BENCH_SECONDS:-5}
if [ "$seconds" -le 1 ]; then default_bytes=$((64 * 1024 * 1024)); else default_bytes=$((1024 * 1024 * 1024)); fi
bytes=${BENCH_BYTES:-$default_bytes}
agent_bin=$build/bench/bench_core_proxy_agent
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
haproxy_bin=$(command -v haproxy || echo /usr/sbin/haproxy)

for tool in curl wrk openssl python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool missing (apt-get install $tool)" >&2; exit 1; }
done
[ -x "$nginx_bin" ] || { echo "bench: nginx missing (apt-get install nginx-light)" >&2; exit 1; }
[ -x "$haproxy_bin" ] || { echo "bench: haproxy missing (apt-get install haproxy)" >&2; exit 1; }
[ -x "$agent_bin" ] || { echo "bench: $agent_bin missing (build first)" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 200); do
    if python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),0.2)' "$1" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  echo "bench: nothing listens on $1" >&2
  return 1
}

# Test CA and the NAS's certificate for nas1.localhost.
. bench/lib/nas_cert.sh
nas_cert "$work"

mkdir -p "$work/html"
head -c "$bytes" /dev/zero > "$work/html/big.bin"
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 > "$work/html/small.txt"

plain=$(free_port)
tls=$(free_port)
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
cat > "$work/nginx.conf" <<NGX
daemon off; master_process on; worker_processes 1; pid $work/nginx.pid; error_log $work/error.log; $user_line
events { worker_connections 4096; }
http {
  access_log off; sendfile on; default_type application/octet-stream;
  client_body_temp_path $work/cb; proxy_temp_path $work/pt; fastcgi_temp_path $work/ft;
  uwsgi_temp_path $work/ut; scgi_temp_path $work/st;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$plain; root $work/html;
    location = /zenvik/v1/verify/heartbeat { default_type application/json; return 200 '{"code":200,"msg":"ok"}'; } }
  server { listen 127.0.0.1:$tls ssl; root $work/html; ssl_certificate $work/chain.pem; ssl_certificate_key $work/nas.key; }
}
NGX
"$nginx_bin" -e "$work/error.log" -p "$work" -c "$work/nginx.conf" &
pids+=($!)

hap=$(free_port)
cat > "$work/haproxy.cfg" <<HAP
global
  maxconn 4096
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend f
  bind 127.0.0.1:$hap
  http-request set-header Zv-SDK-Agent zvlinkAgent
  default_backend b
backend b
  server nas 127.0.0.1:$plain
HAP
"$haproxy_bin" -f "$work/haproxy.cfg" -db > "$work/haproxy.log" 2>&1 &
pids+=($!)

# The agent serves until its standard input ends: a writer that never writes
# holds it open until cleanup.
start_agent() { # name args...
  local name=$1
  shift
  mkfifo "$work/$name.in"
  "$agent_bin" "$@" < "$work/$name.in" > "$work/$name.out" 2> "$work/$name.err" &
  pids+=($!)
  sleep infinity > "$work/$name.in" 2> /dev/null &
  pids+=($!)
  for _ in $(seq 200); do
    grep -q '^port=' "$work/$name.out" 2>/dev/null && break
    sleep 0.05
  done
}
agent_port() { sed -n 's/^port=//p' "$work/$1.out"; }
mkdir -p "$work/logs"
export ZV_BENCH_LOG_DIR=$work/logs
start_agent local local 127.0.0.1 "$plain"
start_agent relay relay "nas1.localhost:$tls" "$work/ca.pem"
local_port=$(agent_port local)
relay_port=$(agent_port relay)
wait_port "$plain"
wait_port "$tls"
wait_port "$hap"
wait_port "$local_port"
wait_port "$relay_port"

speed() { # curl args... -> bytes per second
  curl -s -o /dev/null --max-time 600 -w '%{speed_download}' "$@"
}

echo "load: $(uptime)"
echo "download: $bytes bytes"
direct=$(speed "http://127.0.0.1:$plain/big.bin")
proxy=$(speed "http://127.0.0.1:$local_port/big.bin")
haproxy=$(speed "http://127.0.0.1:$hap/big.bin")
direct_tls=$(speed --cacert "$work/ca.pem" --resolve "nas1.localhost:$tls:127.0.0.1" "https://nas1.localhost:$tls/big.bin")
proxy_tls=$(speed "http://127.0.0.1:$relay_port/big.bin")
pair=$("$agent_bin" pair "$bytes" | sed -n 's/^pair_mbps=//p')

rps() { # url -> requests per second
  wrk -t 2 -c 32 -d "${seconds}s" "$1" 2>&1 | awk '/^Requests\/sec/ {print $2}'
}
rps_direct=$(rps "http://127.0.0.1:$plain/small.txt")
rps_proxy=$(rps "http://127.0.0.1:$local_port/small.txt")
rps_haproxy=$(rps "http://127.0.0.1:$hap/small.txt")
echo "load: $(uptime)"

python3 - "$direct" "$proxy" "$haproxy" "$direct_tls" "$proxy_tls" "$pair" "$rps_direct" "$rps_proxy" "$rps_haproxy" <<'PY'
import sys
d, p, h, dt, pt, pair, rd, rp, rh = (float(x or 0) for x in sys.argv[1:])
mb = lambda v: v / 1e6
ratio = lambda a, b: a / b if b else 0.0
print(f"local link  direct {mb(d):9.1f} MB/s  proxy {mb(p):9.1f} MB/s  ratio {ratio(p, d):.2f} (aim 0.9)"
      f"  haproxy {mb(h):9.1f} MB/s  ratio {ratio(h, d):.2f}")
print(f"relay (TLS) direct {mb(dt):9.1f} MB/s  proxy {mb(pt):9.1f} MB/s  ratio {ratio(pt, dt):.2f} (aim 0.9)")
print(f"socket pair copy   {pair:9.1f} MB/s  (ceiling of a copying relay)")
print(f"small file  direct {rd:9.0f} req/s  proxy {rp:9.0f} req/s  ratio {ratio(rp, rd):.2f} (aim 0.8)"
      f"  haproxy {rh:9.0f} req/s  ratio {ratio(rh, rd):.2f}")
PY
