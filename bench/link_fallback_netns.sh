#!/usr/bin/env bash
# How fast the agent leaves a dead link and takes a restored one, in one run:
#   - a LAN agent in one network namespace, the NAS's nginx in another: an
#     nftables drop rule on the NAS -> link 1 withdrawn (event 6); the rule
#     removed -> first request served over link 1 again;
#   - a relay agent on loopback with a fake P2P link: link 4 chosen, its
#     connection dropped -> first request served over the relay.
# Medians and maxima over 10 rounds (1 with BENCH_SECONDS=1).
# Aims: the first two within one heartbeat period plus its time-out
# (1000 + 5000 ms), the last under 2000 ms.
#
#   bench/link_fallback_netns.sh [BUILD_DIR]     (root; default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/default}
seconds=${BENCH_SECONDS:-10}
rounds=10
[ "$seconds" -le 1 ] && rounds=1
agent_bin=$(realpath "$build/bench/link_fallback_agent" 2>/dev/null || true)
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

if [ "$(id -u)" != 0 ]; then
  echo "skipped: link_fallback_netns needs root (network namespaces)"
  exit 0
fi
for tool in curl openssl python3 nft ip; do
  command -v "$tool" >/dev/null || { echo "bench: $tool missing (run scripts/setup)" >&2; exit 1; }
done
[ -x "$nginx_bin" ] || { echo "bench: nginx missing (apt-get install nginx-light)" >&2; exit 1; }
[ -n "$agent_bin" ] && [ -x "$agent_bin" ] || { echo "bench: $build/bench/link_fallback_agent missing (build first)" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
app=zvlfb-app-$$
nas=zvlfb-nas-$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$app" 2>/dev/null || true
  ip netns del "$nas" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_up() { # [netns] host port
  for _ in $(seq 200); do
    if "$@" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "bench: nginx did not come up" >&2
  return 1
}

. bench/lib/nas_cert.sh
nas_cert "$work"
mkdir -p "$work/html"
echo "small file body" > "$work/html/small.txt"

heart='location = /zenvik/v1/verify/heartbeat { default_type application/json; return 200 '"'"'{"code":200,"msg":"ok"}'"'"'; }'
whoami='location = /whoami { default_type text/plain; return 200 "$request\n"; }'
nginx_conf() { # name listen...
  local name=$1; shift
  {
    echo "daemon off; master_process on; worker_processes 1; pid $work/$name.pid; error_log $work/$name.err; user root;"
    echo "events { worker_connections 1024; }"
    echo "http { access_log off;"
    for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $work/${name}_$t;"; done
    for listen in "$@"; do
      echo "  server { listen $listen; root $work/html; ssl_certificate $work/chain.pem; ssl_certificate_key $work/nas.key; $heart $whoami }"
    done
    echo "}"
  } > "$work/$name.conf"
}

# The LAN: two namespaces, one veth.
ip netns add "$app"
ip netns add "$nas"
ip -n "$app" link add lan0 type veth peer name lan0 netns "$nas"
ip -n "$app" addr add 198.18.0.1/24 dev lan0
ip -n "$nas" addr add 198.18.0.2/24 dev lan0
for ns in "$app" "$nas"; do ip -n "$ns" link set lo up; ip -n "$ns" link set lan0 up; done
nginx_conf lan "198.18.0.2:8080"
ip netns exec "$nas" "$nginx_bin" -e "$work/lan.err" -p "$work" -c "$work/lan.conf" &
pids+=($!)
wait_up ip netns exec "$nas" bash -c 'exec 3<>/dev/tcp/198.18.0.2/8080'

plain=$(free_port)
tls=$(free_port)
nginx_conf loop "127.0.0.1:$plain" "127.0.0.1:$tls ssl"
"$nginx_bin" -e "$work/loop.err" -p "$work" -c "$work/loop.conf" &
pids+=($!)
wait_up bash -c "exec 3<>/dev/tcp/127.0.0.1/$tls"

mkdir -p "$work/logs"
export ZV_BENCH_LOG_DIR=$work/logs
out=$(ip netns exec "$app" "$agent_bin" local 198.18.0.2 8080 "$nas" "$rounds")
out+=$'\n'$("$agent_bin" p2p "nas1.localhost:$tls" "$work/ca.pem" "$plain" "$rounds")

echo "uptime: $(uptime)"
echo "$out" | python3 -c '
import statistics, sys
aims = {"local_withdraw": 6000, "local_first_request": 6000, "p2p_fallback": 2000}
for line in sys.stdin:
    name, _, values = line.strip().partition("_ms=")
    if not values:
        continue
    v = [float(x) for x in values.split(",")]
    print("%-22s rounds=%d median=%.0f ms max=%.0f ms aim<=%d ms %s" % (
        name, len(v), statistics.median(v), max(v), aims[name], "ok" if max(v) <= aims[name] else "MISSED"))
'
