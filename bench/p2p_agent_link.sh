#!/usr/bin/env bash
# The whole agent across the NAT matrix: per pair the first-attempt success
# (the one hole report each agent sends names its first attempt), p50/p95
# of the time to link (from the agent's P2P connect to the link's
# authentication, read from the SDK log) and of the hole time (from the
# report), datagrams leaving both homes and the agent host's peak open
# descriptors per attempt, and the agent host's CPU for symmetric x
# port-restricted; printed beside published figures of libp2p DCUtR,
# Tailscale and Ford/Srisuresh/Kegel (2005).
#
#   bench/p2p_agent_link.sh [BUILD_DIR]     (default build/default)
#
# Runs the agent matrix test (core_netns_tests) per pair, four pairs at a
# time, each with its own matrix, agent host and NAS host; every attempt is
# a new agent in the same agent host. BENCH_ATTEMPTS (default 20) attempts
# per pair; BENCH_SECONDS=1 (CI) runs one attempt on two pairs; BENCH_PAIRS
# picks pairs; BENCH_DETECT_TIMEOUT_MS sets the gateway's
# "p2p_nat_detect_total_timeout" (unset: the gateway's default, 4000 ms).
# Needs root.
# Aims: 100 % of punchable pairs at the first attempt; p95 time to link
# under 2 s for cone and restricted pairs, under 3 s for symmetric x
# port-restricted.
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/lib/nat_matrix.sh
build=${1:-build/default}
tests=$(realpath -m "$build/tests/core_netns_tests")
attempts=${BENCH_ATTEMPTS:-20}
pairs=${BENCH_PAIRS:-$MATRIX_PAIRS}
if [ "${BENCH_SECONDS:-}" = 1 ]; then
  attempts=1
  pairs="port_x_port sym_x_port"
fi

matrix_prepare p2p_agent_link "$tests" "iproute2, nftables, conntrack, coturn, nginx, curl" \
  ip nft conntrack turnserver nginx curl python3
matrix_run "$tests" 4 "Matrix/AgentMatrix.*" "ZV_AGENT_DETECT_TIMEOUT_MS=${BENCH_DETECT_TIMEOUT_MS:-} \
ZV_AGENT_ATTEMPTS=$attempts ZV_AGENT_REPORT=$work/{}.txt"

PYTHONPATH=bench/lib python3 - "$work" $pairs <<'PY'
import sys

from matrix_figures import pct, print_peers, reports

work, pairs = sys.argv[1], sys.argv[2:]

rows, cpu = [], None
ok_pairs = punchable = 0
for pair in pairs:
    recs = reports(work, pair)
    n = len(recs)
    wins = [r for r in recs if r["linked"] == "1"]
    first = bool(recs) and all(r["linked"] == "1" for r in recs)
    link = [float(r["link_ms"]) for r in wins if float(r["link_ms"]) >= 0]
    hole = [float(r["hole_ms"]) for r in wins]
    dgrams = [int(r["datagrams"]) for r in recs]
    fds = [int(r["peak_fds"]) for r in recs]
    if pair != "sym_x_sym":
        punchable += 1
        ok_pairs += 1 if first else 0
    rows.append((pair, n, len(wins), first, pct(link, 50), pct(link, 95), pct(hole, 50), pct(hole, 95),
                 sum(dgrams) / n if n else 0, max(fds) if fds else 0))
    if pair == "sym_x_port" and recs:
        cpu = sum(float(r["cpu_s"]) for r in recs) / len(recs)

print("%-24s %5s %5s %6s %8s %8s %8s %8s %9s %7s" % ("pair", "tries", "wins", "first", "link50", "link95",
      "hole50", "hole95", "dgram/try", "peakfd"))
for r in rows:
    print("%-24s %5d %5d %6s %6.0fms %6.0fms %6.0fms %6.0fms %9.0f %7d" % (r[0], r[1], r[2],
          "yes" if r[3] else "no", r[4], r[5], r[6], r[7], r[8], r[9]))
if cpu is not None:
    print("cpu of the agent host for sym_x_port: %.3f s per attempt" % cpu)
print_peers(ok_pairs, punchable, "linked at the first attempt every time")
PY
