#!/usr/bin/env bash
# The agent's local proxy over the relay link (plain HTTP in on loopback, TLS
# with the certificate checked to nginx as the NAS's relay front) against
# haproxy doing the same job with as many threads as the agent has session
# pollers, and against curl or wrk straight to the front. nginx runs a worker
# per core; every TLS path is held to TLS 1.3 with AES-128-GCM. One run
# prints, ours and the peers interleaved round by round (medians):
#   - one large download: relay link vs curl direct and vs haproxy, with the
#     CPU seconds per GiB of the agent and of haproxy;
#   - wrk -c32 of a 1 KiB file: relay link vs haproxy, alone and beside busy
#     loops on twice the cores (started and stopped by their ids);
#   - wrk -c256 of a 1 MiB file: requests over 10 s and p99, relay vs direct;
#   - a fresh agent's RSS at rest, at its peak during a 1000-connection burst
#     of 1 MiB downloads, and some time after it (30 s);
#   - the local link (plain TCP) download vs curl direct, and a loopback
#     socket pair's copy rate, the ceiling of any copying relay.
#
#   bench/proxy_vs_haproxy.sh [BUILD_DIR]     (default build/default)
#
# BENCH_SECONDS (default 10) is the length of each wrk run; with
# BENCH_SECONDS=1 (CI) the download is 64 MiB instead of 1 GiB (BENCH_BYTES
# overrides), one round is run and the RSS is read 6 s after the burst.
# BENCH_ROUNDS overrides the number of rounds (default 3).
# Aims: relay >= 0.9 of direct and >= 1.0 of haproxy; c32 >= 1.0 of haproxy
# (>= 0.9 under load); c256 none over 10 s and p99 <= 2x direct; RSS 30 s
# after the burst within 32 MB of rest.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/default}
seconds=${BENCH_SECONDS:-10}
if [ "$seconds" -le 1 ]; then
  default_bytes=$((64 * 1024 * 1024)) rounds=${BENCH_ROUNDS:-1} settle=6 burst_seconds=1
else
  default_bytes=$((1024 * 1024 * 1024)) rounds=${BENCH_ROUNDS:-3} settle=30 burst_seconds=3
fi
bytes=${BENCH_BYTES:-$default_bytes}
agent_bin=$build/bench/bench_core_proxy_agent
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
haproxy_bin=$(command -v haproxy || echo /usr/sbin/haproxy)
cores=$(nproc)
# The agent's shared session pollers (the pool's first four).
agent_threads=4
cipher=TLS_AES_128_GCM_SHA256

for tool in curl wrk openssl python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool missing (apt-get install $tool)" >&2; exit 1; }
done
[ -x "$nginx_bin" ] || { echo "bench: nginx missing (apt-get install nginx-light)" >&2; exit 1; }
[ -x "$haproxy_bin" ] || { echo "bench: haproxy missing (apt-get install haproxy)" >&2; exit 1; }
[ -x "$agent_bin" ] || { echo "bench: $agent_bin missing (build first)" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
pids=()
busy=()
stop_busy() {
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${busy[@]}"; do wait "$p" 2>/dev/null || true; done
  busy=()
}
cleanup() {
  stop_busy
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
head -c $((1024 * 1024)) /dev/urandom > "$work/html/m1.bin"
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 > "$work/html/small.txt"

plain=$(free_port)
tls=$(free_port)
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
cat > "$work/nginx.conf" <<NGX
daemon off; master_process on; worker_processes $cores; pid $work/nginx.pid; error_log $work/error.log; $user_line
worker_rlimit_nofile 16384;
events { worker_connections 8192; }
http {
  access_log off; sendfile on; default_type application/octet-stream;
  client_body_temp_path $work/cb; proxy_temp_path $work/pt; fastcgi_temp_path $work/ft;
  uwsgi_temp_path $work/ut; scgi_temp_path $work/st;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$plain; root $work/html;
    location = /zenvik/v1/verify/heartbeat { default_type application/json; return 200 '{"code":200,"msg":"ok"}'; } }
  server { listen 127.0.0.1:$tls ssl; root $work/html; ssl_certificate $work/chain.pem; ssl_certificate_key $work/nas.key;
    ssl_protocols TLSv1.3; ssl_conf_command Ciphersuites $cipher; }
}
NGX
"$nginx_bin" -e "$work/error.log" -p "$work" -c "$work/nginx.conf" &
pids+=($!)

hap=$(free_port)
cat > "$work/haproxy.cfg" <<HAP
global
  maxconn 8192
  nbthread $agent_threads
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
  server nas 127.0.0.1:$tls ssl verify required ca-file $work/ca.pem sni str(nas1.localhost) verifyhost nas1.localhost ssl-min-ver TLSv1.3 ciphersuites $cipher
HAP
"$haproxy_bin" -f "$work/haproxy.cfg" -db > "$work/haproxy.log" 2>&1 &
hap_pid=$!
pids+=($hap_pid)

# The agent serves until its standard input ends: a writer that never writes
# holds it open until cleanup. Sets agent_pid.
start_agent() { # name args...
  local name=$1
  shift
  mkfifo "$work/$name.in"
  "$agent_bin" "$@" < "$work/$name.in" > "$work/$name.out" 2> "$work/$name.err" &
  agent_pid=$!
  pids+=($agent_pid)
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
relay_pid=$agent_pid
local_port=$(agent_port local)
relay_port=$(agent_port relay)
wait_port "$plain"
wait_port "$tls"
wait_port "$hap"
wait_port "$local_port"
wait_port "$relay_port"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
tick_hz=$(getconf CLK_TCK)
speed() { # curl args... -> bytes per second
  curl -s -o /dev/null --max-time 900 -w '%{speed_download}' "$@"
}
# Download speed and the CPU seconds per GiB that process spent meanwhile.
speed_cpu() { # pid curl args... -> "bytes/s cpu_s_per_gib"
  local pid=$1 before after v
  shift
  before=$(cpu_ticks "$pid")
  v=$(speed "$@")
  after=$(cpu_ticks "$pid")
  echo "$v $(python3 -c "print(($after - $before) / $tick_hz * (1 << 30) / $bytes)")"
}
median() { python3 -c 'import sys,statistics; v=[float(x) for x in sys.argv[1:] if x]; print(statistics.median(v) if v else 0)' "$@"; }
direct_tls() { speed --tlsv1.3 --tls13-ciphers "$cipher" --cacert "$work/ca.pem" \
  --resolve "nas1.localhost:$tls:127.0.0.1" "https://nas1.localhost:$tls/$1"; }

# Every path must serve the front's bytes before it is timed.
for url in "http://127.0.0.1:$relay_port/m1.bin" "http://127.0.0.1:$hap/m1.bin" "http://127.0.0.1:$local_port/m1.bin"; do
  curl -sf "$url" | cmp - "$work/html/m1.bin"
done

echo "load: $(uptime)"
echo "download: $bytes bytes, $rounds rounds; nginx $cores workers, haproxy $agent_threads threads, $cipher"
d=() r=() h=() rc=() hc=() ld=() lp=()
for _ in $(seq "$rounds"); do
  d+=("$(direct_tls big.bin)")
  read -r v c < <(speed_cpu "$relay_pid" "http://127.0.0.1:$relay_port/big.bin")
  r+=("$v") rc+=("$c")
  read -r v c < <(speed_cpu "$hap_pid" "http://127.0.0.1:$hap/big.bin")
  h+=("$v") hc+=("$c")
  ld+=("$(speed "http://127.0.0.1:$plain/big.bin")")
  lp+=("$(speed "http://127.0.0.1:$local_port/big.bin")")
done
pair=$("$agent_bin" pair "$bytes" | sed -n 's/^pair_mbps=//p')

wrk_rps() { # threads conns url -> requests per second
  wrk -t "$1" -c "$2" -d "${seconds}s" "$3" 2>&1 | awk '/^Requests\/sec/ {print $2}'
}
small() { # -> "ours haproxy", interleaved rounds, medians
  local o=() p=()
  for _ in $(seq "$rounds"); do
    o+=("$(wrk_rps 4 32 "http://127.0.0.1:$relay_port/small.txt")")
    p+=("$(wrk_rps 4 32 "http://127.0.0.1:$hap/small.txt")")
  done
  echo "$(median "${o[@]}") $(median "${p[@]}")"
}
read -r s_ours s_hap < <(small)
for _ in $(seq $((2 * cores))); do
  sh -c 'while :; do :; done' &
  busy+=($!)
done
echo "load (busy loops): $(uptime)"
read -r sl_ours sl_hap < <(small)
stop_busy

# Requests that took over 10 s (wrk counts them as time-outs) and the p99.
large() { # url -> "requests timeouts p99_ms"
  wrk -t 4 -c 256 -d "${seconds}s" --timeout 10s --latency "$1" 2>&1 | python3 -c '
import re, sys
text = sys.stdin.read()
n = re.search(r"(\d+) requests in", text)
t = re.search(r"timeout (\d+)", text)
p = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}
print(n.group(1) if n else 0, t.group(1) if t else 0, float(p.group(1)) * scale[p.group(2)] if p else 0)'
}
read -r l_ours_n l_ours_t l_ours_p < <(large "http://127.0.0.1:$relay_port/m1.bin")
read -r l_dir_n l_dir_t l_dir_p < <(large "https://127.0.0.1:$tls/m1.bin")

# A fresh agent: rest, the peak of a 1000-connection burst, and after it.
start_agent burst relay "nas1.localhost:$tls" "$work/ca.pem"
burst_pid=$agent_pid
burst_port=$(agent_port burst)
wait_port "$burst_port"
curl -sf -o /dev/null "http://127.0.0.1:$burst_port/small.txt"
rss() { awk "/^$2:/ {print \$2 / 1024}" "/proc/$1/status"; }
rest=$(rss "$burst_pid" VmRSS)
wrk -t 4 -c 1000 -d "${burst_seconds}s" --timeout 30s "http://127.0.0.1:$burst_port/m1.bin" > "$work/burst.txt" 2>&1
peak=$(rss "$burst_pid" VmHWM)
sleep "$settle"
after=$(rss "$burst_pid" VmRSS)
echo "load: $(uptime)"

python3 - "$(median "${d[@]}")" "$(median "${r[@]}")" "$(median "${h[@]}")" "$(median "${rc[@]}")" \
  "$(median "${hc[@]}")" "$(median "${ld[@]}")" "$(median "${lp[@]}")" "$pair" \
  "$s_ours" "$s_hap" "$sl_ours" "$sl_hap" "$l_ours_n" "$l_ours_t" "$l_ours_p" "$l_dir_n" "$l_dir_t" "$l_dir_p" \
  "$rest" "$peak" "$after" "$settle" <<'PY'
import sys
a = [float(x or 0) for x in sys.argv[1:]]
d, r, h, rc, hc, ld, lp, pair, so, sh, slo, slh, lon, lot, lop, ldn, ldt, ldp, rest, peak, after, settle = a
mb = lambda v: v / 1e6
ratio = lambda x, y: x / y if y else 0.0
print(f"relay download direct {mb(d):8.1f} MB/s  agent {mb(r):8.1f} MB/s  haproxy {mb(h):8.1f} MB/s"
      f"  agent/direct {ratio(r, d):.2f} (aim 0.9)  agent/haproxy {ratio(r, h):.2f} (aim 1.0)")
print(f"  CPU s/GiB    agent {rc:.2f}  haproxy {hc:.2f}")
print(f"local link    direct {mb(ld):8.1f} MB/s  agent {mb(lp):8.1f} MB/s  ratio {ratio(lp, ld):.2f}")
print(f"socket pair   {pair:8.1f} MB/s (ceiling of a copying relay)")
print(f"c32 1 KiB     agent {so:9.0f} req/s  haproxy {sh:9.0f} req/s  ratio {ratio(so, sh):.2f} (aim 1.0)")
print(f"  busy loops  agent {slo:9.0f} req/s  haproxy {slh:9.0f} req/s  ratio {ratio(slo, slh):.2f} (aim 0.9)")
print(f"c256 1 MiB    agent {lon:.0f} requests, {lot:.0f} over 10 s, p99 {lop:.0f} ms;"
      f"  direct {ldn:.0f} requests, {ldt:.0f} over 10 s, p99 {ldp:.0f} ms;"
      f"  p99 ratio {ratio(lop, ldp):.2f} (aim <= 2, none over 10 s)")
print(f"RSS           rest {rest:.1f} MB  peak {peak:.1f} MB  {settle:.0f} s after {after:.1f} MB"
      f"  above rest {after - rest:.1f} MB (aim <= 32)")
PY
