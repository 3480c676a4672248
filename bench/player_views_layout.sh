#!/usr/bin/env bash
# syncUpdateViewPos calls per second from JavaScript on a fake Electron host
# with a prepared 16:9 clip (a moving host: every call lays out from the video
# parameters and defers the subtitle move), and the
# subtitle moves applied under a 1 kHz host-move storm on the manual clock
# (aim: at most one per 16 ms of the clock, the last position never lost).
#
#   bench/player_views_layout.sh [BUILD_DIR]     (default build/default)
#
# BENCH_SECONDS (default 5) is the length of the timed loop; CI runs it with
# BENCH_SECONDS=1.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/default}
seconds=${BENCH_SECONDS:-5}
for f in "$build/zvosAddon/zvosAddon.node" "$build/platform/winui/winui_control.node"; do
  [ -f "$f" ] || { echo "bench: $f missing (build first)" >&2; exit 1; }
done
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
ffmpeg -hide_banner -v error -y -f lavfi -i testsrc=size=320x180:rate=25:duration=1 -c:v libx264 \
  -preset ultrafast "$logs/clip.mp4"

ADDON="$PWD/$build/zvosAddon/zvosAddon.node" WINUI="$PWD/$build/platform/winui/winui_control.node" \
LOGS="$logs" SECONDS_EACH="$seconds" node -e '
const { ZVNPlayerAPI } = require(process.env.ADDON);
const winui = require(process.env.WINUI);
winui.reset();
winui.setManualClock(true);
const p = new ZVNPlayerAPI(0, { logDirPath: process.env.LOGS, logLevel: 5 });
const host = winui.makeElectronHost(0, 0, 1280, 720);
// Prepared, so each layout works from the video parameters.
p.setDataSource(process.env.LOGS + "/clip.mp4");
p.prepare();
const pause = new Int32Array(new SharedArrayBuffer(4));
for (let i = 0; i < 2000 && p.getCurrentState() !== 2; i++) Atomics.wait(pause, 0, 0, 5);
if (p.getCurrentState() !== 2) throw new Error("the clip did not prepare");
p.attachView(host.root);
p.syncUpdateViewPos(0, 0, 0, 0);
const subtitle = winui.ownedBy(host.root)[0];

// Calls per second, the host moving by one pixel per call.
const ms = Number(process.env.SECONDS_EACH) * 1000;
let n = 0;
const end = performance.now() + ms;
while (performance.now() < end) {
  for (let i = 0; i < 100; i++) {
    winui.moveWindow(host.root, (n + i) % 500, 0, 1280, 720);
    p.syncUpdateViewPos(0, 0, 0, 0);
  }
  n += 100;
}
console.log(`syncUpdateViewPos with a host move: ${(n / (ms / 1000) / 1e3).toFixed(1)} k calls/s`);

// The storm: one host move per ms of the clock.
winui.advance(100);
const before = winui.windowState(subtitle).moves;
const stormMs = 10000;
for (let t = 1; t <= stormMs; t++) {
  winui.moveWindow(host.root, 600 + (t % 300), t % 200, 1280, 720);
  p.syncUpdateViewPos(0, 0, 0, 0);
  winui.advance(1);
}
winui.advance(16);
const moves = winui.windowState(subtitle).moves - before;
const last = winui.windowState(subtitle).screen;
const want = [600 + (stormMs % 300), stormMs % 200];
console.log(`storm: ${stormMs} host moves in ${stormMs} ms, ${moves} subtitle moves applied ` +
  `(aim <= ${Math.floor((stormMs + 16) / 16) + 1}); last position ${last[0]},${last[1]} ` +
  `${last[0] === want[0] && last[1] === want[1] ? "kept" : "LOST"}`);
p.destroy();
winui.destroy(host.root);
'
echo "load: $(uptime)"
