#!/usr/bin/env bash
# Hole punching across the NAT matrix (full cone, restricted, port-restricted
# and symmetric on each side, a symmetric home towards an open host, two
# hosts on one LAN): per pair the first-attempt success, p50/p95 of the hole
# time (start to the app's success) and of the time to punch (to both ends'
# success), datagrams leaving the homes and peak descriptors per attempt,
# and the CPU of symmetric x port-restricted; printed beside published
# figures of libp2p DCUtR, Tailscale and Ford/Srisuresh/Kegel (2005).
#
#   bench/p2p_punch.sh [BUILD_DIR]     (default build/default)
#
# Runs the matrix test program (p2p_netns_tests) per pair, six pairs at a
# time, each with its own matrix. BENCH_ATTEMPTS (default 20) attempts per
# pair; BENCH_SECONDS=1 (CI) runs one attempt on three pairs. Needs root.
# Aims: 100 % of punchable pairs at the first attempt; p95 under 2 s for cone
# pairs, under 3 s for symmetric x port-restricted (the puncher stops at 8 s).
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/lib/nat_matrix.sh
build=${1:-build/default}
tests=$(realpath -m "$build/tests/p2p_netns_tests")
attempts=${BENCH_ATTEMPTS:-20}
pairs=$MATRIX_PAIRS
if [ "${BENCH_SECONDS:-}" = 1 ]; then
  attempts=1
  pairs="port_x_port sym_x_port shared_lan"
fi

matrix_prepare p2p_punch "$tests" "iproute2, nftables, conntrack, coturn" ip nft conntrack turnserver python3
matrix_run "$tests" 6 "Matrix/PunchMatrix.*" "ZV_PUNCH_ATTEMPTS=$attempts ZV_PUNCH_REPORT=$work/{}.txt"

PYTHONPATH=bench/lib python3 - "$work" $pairs <<'PY'
import sys

from matrix_figures import pct, print_peers, reports

work, pairs = sys.argv[1], sys.argv[2:]

rows, cpu = [], None
ok_pairs = punchable = 0
for pair in pairs:
    recs = reports(work, pair)
    n = len(recs)
    wins = [r for r in recs if r["punched"] == "1"]
    first = recs[0]["punched"] == "1" if recs else False
    hole = [float(r["hole_ms"]) for r in wins]
    both = [float(r["punch_ms"]) for r in wins]
    dgrams = [int(r["datagrams"]) for r in recs]
    fds = [int(r["peak_fds"]) for r in recs]
    if pair != "sym_x_sym":
        punchable += 1
        ok_pairs += 1 if first else 0
    rows.append((pair, n, len(wins), first, pct(hole, 50), pct(hole, 95), pct(both, 50), pct(both, 95),
                 sum(dgrams) / n if n else 0, max(dgrams) if dgrams else 0, max(fds) if fds else 0))
    if pair == "sym_x_port" and recs:
        secs = sum(float(r["cpu_s"]) for r in recs)
        wall = sum(float(r["punch_ms"]) for r in recs) / 1000.0
        cpu = (secs / len(recs), 100.0 * secs / wall if wall else 0)

print("%-24s %5s %5s %6s %8s %8s %8s %8s %9s %8s %7s" % ("pair", "tries", "wins", "first", "hole50", "hole95",
      "punch50", "punch95", "dgram/try", "dgrammax", "peakfd"))
for r in rows:
    print("%-24s %5d %5d %6s %6.0fms %6.0fms %6.0fms %6.0fms %9.0f %8d %7d" % (r[0], r[1], r[2],
          "yes" if r[3] else "no", r[4], r[5], r[6], r[7], r[8], r[9], r[10]))
if cpu:
    print("cpu of sym_x_port (both ends, one process): %.3f s per attempt, %.0f %% of one core while punching" % cpu)
print_peers(ok_pairs, punchable, "at the first attempt")
PY
