#!/usr/bin/env bash
# Playback events from the player stand-in's threads to JavaScript callbacks
# (listener table, controller, callback holder, the player's thread-safe
# function) beside a bare thread-safe-function loop of the control module, in
# the same node process:
#   paced:   4 threads, one event a millisecond each; p50 and p99 latency
#   flooded: 4 x 100k events at once; events/s, none lost
#   memory:  peak RSS while JavaScript blocks for 1 s under the flood
#
#   bench/player_events_vs_tsfn.sh [BUILD_DIR]     (default build/default)
#
# BENCH_SECONDS (default 3) is the length of the paced runs; CI runs it with
# BENCH_SECONDS=1.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/default}
seconds=${BENCH_SECONDS:-3}
for f in "$build/zvosAddon/zvosAddon.node" "$build/platform/vidora/vidora_control.node"; do
  [ -f "$f" ] || { echo "bench: $f missing (build first)" >&2; exit 1; }
done
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

ADDON="$PWD/$build/zvosAddon/zvosAddon.node" CONTROL="$PWD/$build/platform/vidora/vidora_control.node" \
LOGS="$logs" SECONDS_EACH="$seconds" node -e '
const { ZVNPlayerAPI } = require(process.env.ADDON);
const control = require(process.env.CONTROL);
const p = new ZVNPlayerAPI(0, { logDirPath: process.env.LOGS, logLevel: 5 });
const THREADS = 4;
let sink = null;
p.setPlaybackEventCallback({ onPlayPositionUpdated: (v) => sink(v) });
const player = (threads, count, intervalUs) => control.startEmitters(threads, count, 0, intervalUs);
const bare = (threads, count, intervalUs) => control.bareTsfnLoop((v) => sink(v), threads, count, intervalUs);

// Runs one loop; resolves with the receive times (ns) of every value.
function run(start, count, intervalUs) {
  return new Promise((resolve) => {
    const got = new Float64Array(THREADS * count);
    let n = 0;
    sink = (v) => {
      got[v] = control.nowNs();
      if (++n === THREADS * count) resolve({ got, n });
    };
    const base = control.nowNs();
    start(THREADS, count, intervalUs);
    got.base = base;
  });
}

async function paced(start) {
  const count = Number(process.env.SECONDS_EACH) * 1000;
  const { got } = await run(start, count, 1000);
  const lat = [];
  for (let v = 0; v < got.length; v++) lat.push((got[v] - got.base - ((v % count) + 1) * 1e6) / 1e6);
  lat.sort((a, b) => a - b);
  return { p50: lat[Math.floor(lat.length * 0.5)], p99: lat[Math.floor(lat.length * 0.99)] };
}

async function flood(start) {
  const count = 100000;
  const t0 = performance.now();
  const { n } = await run(start, count, 0);
  return { rate: n / ((performance.now() - t0) / 1000), n };
}

(async () => {
  await flood(player); // warm-up
  control.joinEmitters();
  const pp = await paced(player);
  control.joinEmitters();
  const bp = await paced(bare);
  const pf = await flood(player);
  control.joinEmitters();
  const bf = await flood(bare);
  const rssBefore = process.resourceUsage().maxRSS;
  const blocked = run(player, 100000, 0);
  const end = performance.now() + 1000;
  while (performance.now() < end) {} // JavaScript busy for a second while the events queue
  await blocked;
  control.joinEmitters();
  const rssAfter = process.resourceUsage().maxRSS;
  p.destroy();
  const ms = (x) => x.toFixed(3).padStart(7);
  console.log(`paced   player: p50 ${ms(pp.p50)} ms  p99 ${ms(pp.p99)} ms   (aim: p99 < 1 ms)`);
  console.log(`paced   bare:   p50 ${ms(bp.p50)} ms  p99 ${ms(bp.p99)} ms`);
  console.log(`flooded player: ${(pf.rate / 1e6).toFixed(2)} M events/s (${pf.n} of ${THREADS * 100000})`);
  console.log(`flooded bare:   ${(bf.rate / 1e6).toFixed(2)} M events/s (${bf.n} of ${THREADS * 100000})`);
  console.log(`ratio:          ${(pf.rate / bf.rate).toFixed(2)} (aim >= 0.5)`);
  console.log(`peak RSS:       ${(rssBefore / 1024).toFixed(1)} MB before, ${(rssAfter / 1024).toFixed(1)} MB after 400k events queued behind 1 s of blocked JavaScript`);
})();
'
echo "load: $(uptime)"
