#!/usr/bin/env bash
# Download throughput over a 40 ms round trip: the streaming HTTP client
# (bench/http_fetch) with the TCP receive buffer left to the kernel and with
# it fixed at 256 KiB, beside curl, all fetching one file from the same nginx
# over the same link in one run; prints each over curl (aim: kernel's / curl
# at least 0.9).
#
#   bench/http_client_40ms_netns.sh [BUILD_DIR]     (default build/default)
#
# Two network namespaces, client and server, joined through a third that
# holds two bridges and two tap devices: vde_switch on one tap and wirefilter
# between the switch and the other tap delay each direction by 20 ms (this
# kernel has no netem). Needs root; skips otherwise.
#
# BENCH_BYTES (default 1 GiB) is the file size; BENCH_SECONDS, when set, ends
# each download after that many seconds (CI runs it with BENCH_SECONDS=1).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/default}
fetch=$(realpath -m "$build/bench/http_fetch")
bytes=${BENCH_BYTES:-1073741824}
seconds=${BENCH_SECONDS:-}
delay_ms=20

if [ "$(id -u)" != 0 ]; then
  echo "skipped: http_client_40ms_netns needs root (network namespaces)"
  exit 0
fi
for tool in ip vde_switch wirefilter curl nginx python3; do
  command -v "$tool" >/dev/null || {
    echo "bench: $tool missing (scripts/setup installs iproute2, vde-switch, vde-wirefilter, curl, nginx-light)" >&2
    exit 1
  }
done
[ -x "$fetch" ] || { echo "bench: $fetch missing (build first)" >&2; exit 1; }

tag="zvb$$"
ns_c="$tag-c"
ns_s="$tag-s"
ns_m="$tag-m"
work=$(mktemp -d)
chmod 755 "$work"
nginx_pid=""
filter_pgid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "$filter_pgid" ] && kill -- "-$filter_pgid" 2>/dev/null
  [ -f "$work/switch.pid" ] && kill "$(cat "$work/switch.pid")" 2>/dev/null
  for ns in "$ns_c" "$ns_s" "$ns_m"; do
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# client (10.77.0.2) - brc [tapb ~wirefilter~ vde hub taps] brs - server (10.77.0.1)
for ns in "$ns_c" "$ns_s" "$ns_m"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip link add "$tag-c0" netns "$ns_c" type veth peer name c1 netns "$ns_m"
ip link add "$tag-s0" netns "$ns_s" type veth peer name s1 netns "$ns_m"
ip -n "$ns_c" link set "$tag-c0" name eth0
ip -n "$ns_s" link set "$tag-s0" name eth0
ip -n "$ns_c" addr add 10.77.0.2/24 dev eth0
ip -n "$ns_s" addr add 10.77.0.1/24 dev eth0
ip -n "$ns_c" link set eth0 up
ip -n "$ns_s" link set eth0 up
ip -n "$ns_m" tuntap add dev tapa mode tap
ip -n "$ns_m" tuntap add dev tapb mode tap
for br in brs brc; do
  ip -n "$ns_m" link add "$br" type bridge
  ip -n "$ns_m" link set "$br" up
done
ip -n "$ns_m" link set s1 master brs
ip -n "$ns_m" link set tapa master brs
ip -n "$ns_m" link set c1 master brc
ip -n "$ns_m" link set tapb master brc
for dev in s1 c1 tapa tapb; do
  ip -n "$ns_m" link set "$dev" up
done
ip netns exec "$ns_m" vde_switch --daemon --hub --tap tapa --sock "$work/switch" \
  --pidfile "$work/switch.pid" </dev/null >"$work/switch.log" 2>&1
# wirefilter reads commands from its standard input: keep it open.
setsid ip netns exec "$ns_m" sh -c "sleep infinity | wirefilter -v $work/switch:tap://tapb -d $delay_ms" \
  </dev/null >"$work/wirefilter.log" 2>&1 &
filter_pgid=$!

mkdir -p "$work/html"
truncate -s "$bytes" "$work/html/file.bin"
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log warn;
user root;
events { worker_connections 64; }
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
    listen 10.77.0.1:8080;
    root $work/html;
  }
}
CONF
ip netns exec "$ns_s" nginx -e "$work/error.log" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
url=http://10.77.0.1:8080/file.bin
up=""
for _ in $(seq 100); do
  if ip netns exec "$ns_c" curl -s -o /dev/null -r 0-0 --max-time 2 "$url"; then
    up=1
    break
  fi
  sleep 0.1
done
[ -n "$up" ] || { echo "bench: nginx over the delayed link never answered" >&2; cat "$work"/*.log >&2; exit 1; }
# The round trip through the filter (a TCP connect), measured: it grows under load.
rtt=$(for _ in 1 2 3; do
  ip netns exec "$ns_c" curl -s -o /dev/null -r 0-0 -w '%{time_connect}\n' "$url"
done | sort -n | head -n 1 | awk '{ printf "%.1f", $1 * 1000 }')

limit=()
[ -n "$seconds" ] && limit=(--max-seconds "$seconds")
# MB/s (10^6 bytes) of one download by the streaming client.
ours() {
  local out
  out=$(ip netns exec "$ns_c" "$fetch" "$url" "${limit[@]}" "$@")
  python3 -c "import sys; kv=dict(p.split('=') for p in sys.argv[1].split()); \
print('%.1f' % (int(kv['bytes']) / float(kv['seconds']) / 1e6))" "$out"
}
curl_rate() {
  local args=(-s -o /dev/null -w '%{size_download} %{time_total}')
  [ -n "$seconds" ] && args+=(--max-time "$seconds")
  local out
  out=$(ip netns exec "$ns_c" curl "${args[@]}" "$url" || true)
  python3 -c "import sys; b, t = sys.argv[1].split(); print('%.1f' % (int(b) / float(t) / 1e6))" "$out"
}

fixed=$(ours --fixed-rcvbuf)
kernel=$(ours)
theirs=$(curl_rate)
echo "http_client_40ms_netns: $(numfmt --to=iec "$bytes") file${seconds:+, at most ${seconds}s per download}, measured round trip ${rtt} ms"
echo "  streaming client, kernel's receive buffer: ${kernel} MB/s"
echo "  streaming client, fixed 256 KiB buffer:    ${fixed} MB/s"
echo "  curl:                                      ${theirs} MB/s"
python3 -c "import sys; k, f, c = map(float, sys.argv[1:]); \
print('  ratio kernel/curl: %.2f (aim 0.9)   fixed/curl: %.2f' % (k / c, f / c))" "$kernel" "$fixed" "$theirs"
echo "  load: $(uptime)"
