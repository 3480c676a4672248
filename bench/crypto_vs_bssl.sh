#!/usr/bin/env bash
# AES-256-GCM sealing: the SDK's nonce-first seal (bench_core_crypto, key set
# once) against BoringSSL's own speed tool on the same library, in one run;
# prints both rates and their ratio per size, with the machine's load.
#
#   bench/crypto_vs_bssl.sh [BUILD_DIR]     (default build/default)
#
# BENCH_SECONDS (default 3) is the time per size on each side; CI runs it with
# BENCH_SECONDS=1. BENCH_ROUNDS (default 1) repeats the whole comparison and
# keeps each side's best rate per size, which steadies figures taken on a
# loaded machine. The aim: at least 0.9 at 16384 bytes, 0.7 at 1350 bytes.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/default}
seconds=${BENCH_SECONDS:-3}
rounds=${BENCH_ROUNDS:-1}
bench_bin=$build/bench/bench_core_crypto
bssl_bin=$(command -v bssl-tool || echo /usr/bin/bssl-tool)

[ -x "$bench_bin" ] || { echo "bench: $bench_bin missing (build first)" >&2; exit 1; }
[ -x "$bssl_bin" ] || { echo "bench: bssl-tool missing (apt-get install android-boringssl)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "bench: python3 missing (apt-get install python3)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One size at a time, the two sides back to back, so both see the same load.
echo "load: $(uptime)"
for round in $(seq "$rounds"); do
  for size in 16 256 1350 8192 16384; do
    "$bench_bin" --benchmark_filter="BM_GcmSealNonceFirst/$size\$" --benchmark_min_time="$seconds" \
      --benchmark_format=json > "$work/ours_${round}_$size.json" 2> "$work/ours.log"
    "$bssl_bin" speed -filter AES-256-GCM -chunks "$size" -timeout "$seconds" >> "$work/bssl.txt" 2>&1
  done
done
echo "load: $(uptime)"

python3 - "$work" "$rounds" <<'PY'
import glob, json, re, sys
ours = {}
for path in glob.glob(sys.argv[1] + "/ours_*.json"):
    for b in json.load(open(path))["benchmarks"]:
        size = int(b["name"].split("/")[1])
        ours[size] = max(ours.get(size, 0), b["bytes_per_second"] / 1e6)
peer = {}
for line in open(sys.argv[1] + "/bssl.txt"):
    m = re.match(r"Did \d+ AES-256-GCM \((\d+) bytes\) seal operations .*: ([\d.]+) MB/s", line)
    if m:
        size = int(m.group(1))
        peer[size] = max(peer.get(size, 0), float(m.group(2)))
aims = {1350: 0.7, 16384: 0.9}
print("%8s %14s %14s %7s %5s   (best of %s rounds)" % ("bytes", "SDK MB/s", "bssl MB/s", "ratio", "aim",
                                                       sys.argv[2]))
for size in sorted(ours):
    if size not in peer:
        continue
    ratio = ours[size] / peer[size]
    aim = aims.get(size)
    print("%8d %14.1f %14.1f %7.2f %5s" % (size, ours[size], peer[size], ratio, aim if aim else "-"))
PY
