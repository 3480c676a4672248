#!/usr/bin/env bash
# getCurrentPosition calls per second through the add-on (class, controller,
# player library, clock under its lock) beside a no-op call into the player
# library through its control module, in the same node process; prints the
# ratio.
#
#   bench/player_position_vs_noop.sh [BUILD_DIR]     (default build/default)
#
# BENCH_SECONDS (default 5) is the length of each timed loop; CI runs it with
# BENCH_SECONDS=1.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/default}
seconds=${BENCH_SECONDS:-5}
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
const ms = Number(process.env.SECONDS_EACH) * 1000;
function rate(fn) {
  let n = 0;
  const end = performance.now() + ms;
  while (performance.now() < end) {
    for (let i = 0; i < 1000; i++) fn();
    n += 1000;
  }
  return n / (ms / 1000);
}
rate(() => p.getCurrentPosition()); // warm-up is one short loop of the same length
const position = rate(() => p.getCurrentPosition());
const noop = rate(() => control.noop());
// A method of the class that reaches no controller: the cost of the class itself.
const classOnly = rate(() => p.isSupportColorAdjust());
p.destroy();
console.log(`getCurrentPosition: ${(position / 1e6).toFixed(2)} M calls/s`);
console.log(`control no-op:      ${(noop / 1e6).toFixed(2)} M calls/s`);
console.log(`class method only:  ${(classOnly / 1e6).toFixed(2)} M calls/s (isSupportColorAdjust)`);
console.log(`ratio:              ${(position / noop).toFixed(2)} (aim >= 0.5)`);
'
echo "load: $(uptime)"
