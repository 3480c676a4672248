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
# pairs, under 5 s for symmetric x port-restricted (the puncher stops at 8 s).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/default}
tests=$(realpath -m "$build/tests/p2p_netns_tests")
attempts=${BENCH_ATTEMPTS:-20}
pairs="full_x_full full_x_restricted full_x_port full_x_sym restricted_x_full restricted_x_restricted
restricted_x_port restricted_x_sym port_x_full port_x_restricted port_x_port port_x_sym sym_x_full
sym_x_restricted sym_x_port sym_x_sym sym_x_open shared_lan"
if [ "${BENCH_SECONDS:-}" = 1 ]; then
  attempts=1
  pairs="port_x_port sym_x_port shared_lan"
fi

if [ "$(id -u)" != 0 ]; then
  echo "skipped: p2p_punch needs root (network namespaces)"
  exit 0
fi
for tool in ip nft conntrack turnserver python3; do
  command -v "$tool" >/dev/null || {
    echo "bench: $tool missing (scripts/setup installs iproute2, nftables, conntrack, coturn)" >&2
    exit 1
  }
done
[ -x "$tests" ] || { echo "bench: $tests missing (build first)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "load: $(uptime)"
for pair in $pairs; do echo "$pair"; done |
  xargs -P 6 -I{} sh -c 'ZV_PUNCH_ATTEMPTS='"$attempts"' ZV_PUNCH_REPORT='"$work"'/{}.txt "$0" \
    --gtest_filter="Matrix/PunchMatrix.*/{}" >'"$work"'/{}.log 2>&1 || echo "{}: test failed (see log)" >&2' "$tests"
echo "load: $(uptime)"

python3 - "$work" $pairs <<'PY'
import os, sys

work, pairs = sys.argv[1], sys.argv[2:]

def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    k = max(0, min(len(v) - 1, int(round(p / 100.0 * len(v) + 0.5)) - 1))
    return v[k]

rows, cpu = [], None
ok_pairs = punchable = 0
for pair in pairs:
    path = os.path.join(work, pair + ".txt")
    recs = []
    if os.path.exists(path):
        for line in open(path):
            recs.append(dict(kv.split("=", 1) for kv in line.split()))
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
rate = 100.0 * ok_pairs / punchable if punchable else 0
print("ours: %d of %d punchable pairs at the first attempt (%.0f %%); sym_x_sym is not punchable" %
      (ok_pairs, punchable, rate))
print("peer: libp2p DCUtR 70 % +/- 7 % success over 4.4 M attempts, 97.6 % of successes at the first try")
print("peer: Tailscale > 90 % of connections direct")
print("peer: Ford/Srisuresh/Kegel 2005: 82 % of NATs allow UDP hole punching")
print("ratio: ours/DCUtR first-try rate %.2f (ours %.0f %% vs 70 %% x 97.6 %% = 68 %%)" % (rate / 68.3, rate))
PY
