'use strict';
// Plays a file or URL into a fake Electron host window of the window-system
// stand-in and prints the windows' rectangles as they change: the video
// window within the host, the subtitle window on the screen, and the frames
// drawn. Halfway through, the host is resized and moved. The stand-in's
// timers are pumped in real time.
//
//   node examples/play_window.js <file-or-url> [build-dir]
const path = require('node:path');
const os = require('node:os');

const source = process.argv[2];
if (!source) {
  console.error('usage: node examples/play_window.js <file-or-url> [build-dir]');
  process.exit(2);
}
const buildDir = process.argv[3] || path.join(__dirname, '..', 'build', 'default');
const { ZVNPlayerAPI } = require(path.join(buildDir, 'zvosAddon', 'zvosAddon.node'));
const winui = require(path.join(buildDir, 'platform', 'winui', 'winui_control.node'));

const print = (...args) => console.log(new Date().toISOString().slice(11, 23), ...args);
const host = winui.makeElectronHost(100, 100, 1280, 720);
const player = new ZVNPlayerAPI(0, { logDirPath: path.join(os.tmpdir(), 'zvplayer-example'), logLevel: 2 });
const pump = setInterval(() => winui.pumpTimers(), 16);
let last = '';
const report = setInterval(() => {
  const video = winui.childrenOf(host.root).find((h) => winui.windowState(h).className === 'STATIC');
  const subtitle = winui.ownedBy(host.root)[0];
  if (!video || !subtitle) return;
  const v = winui.windowState(video);
  const s = winui.windowState(subtitle);
  const line = `video window ${v.relative.join(',')} frame ${v.frameWidth}x${v.frameHeight}; ` +
    `subtitle window ${s.screen.join(',')}${s.visible ? '' : ' (hidden)'}`;
  if (line !== last) print(line);
  last = line;
}, 100);

function finish() {
  clearInterval(pump);
  clearInterval(report);
  player.destroy();
  winui.destroy(host.root);
  const violations = winui.violations();
  print(`done: ${winui.liveWindows()} windows left, ${violations.length} calls from other threads`);
}

player.setPlaybackEventCallback({
  onPlayStateChanged: (from, to) => {
    if (to === 2) {
      player.attachView(host.root);
      player.syncUpdateViewPos(0, 0, 0, 0);
      player.play();
      const half = Math.max(500, player.getCurrentTotalDuration() / 2);
      setTimeout(() => {
        print('host resized to 800x800 and moved to 300,50');
        winui.moveWindow(host.root, 300, 50, 800, 800);
        player.syncUpdateViewPos(0, 0, 0, 0);
      }, half);
    }
  },
  onVideoSizeChanged: (w, h, r) => print(`video size ${w}x${h} (${r})`),
  onPlayCompleted: () => {
    print('completed');
    finish();
  },
});
player.setPlaybackErrorCallback((error) => {
  print(`error ${error.code}: ${error.errorInfo}`);
  finish();
  process.exitCode = 1;
});
player.setDataSource(source);
player.prepare();
