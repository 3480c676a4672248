'use strict';
// Plays a file or URL with the player add-on and prints its events, the
// stream it plays and any error; ends when playback completes or fails.
//
//   node examples/play.js <file-or-url> [build-dir]
const path = require('node:path');
const os = require('node:os');

const source = process.argv[2];
if (!source) {
  console.error('usage: node examples/play.js <file-or-url> [build-dir]');
  process.exit(2);
}
const buildDir = process.argv[3] || path.join(__dirname, '..', 'build', 'default');
const { ZVNPlayerAPI, ZVNPlayerErrorType } = require(path.join(buildDir, 'zvosAddon', 'zvosAddon.node'));

const STATES = ['idle', 'initialized', 'prepared', 'playing', 'paused', 'stopped', 'completed', 'error'];
const CATEGORIES = Object.fromEntries(Object.entries(ZVNPlayerErrorType).map(([k, v]) => [v, k]));
const player = new ZVNPlayerAPI(0, { logDirPath: path.join(os.tmpdir(), 'zvplayer-example'), logLevel: 2 });
const print = (...args) => console.log(new Date().toISOString().slice(11, 23), ...args);

player.setPlaybackEventCallback({
  onLoadingBegin: () => print('loading'),
  onLoadingEnd: () => print('loaded'),
  onMediaInfoInitialized: (info) => {
    for (const t of info.trackInfos) {
      print(`track ${t.streamIndex}: ${t.description}${t.videoWidth ? ` ${t.videoWidth}x${t.videoHeight}` : ''}`);
    }
  },
  onPlayStateChanged: (from, to) => {
    print(`state ${STATES[from] ?? from} -> ${STATES[to] ?? to}`);
    if (to === 2) {
      player.fetchCurrentStreamMeta(0, (meta, error) => {
        if (error.code === 0) print(`video ${meta.width}x${meta.height}, ${meta.avgFps} fps, rotate ${meta.rotate}`);
      });
      player.play();
    }
  },
  onPlayFirstFrame: () => print('first frame'),
  onVideoSizeChanged: (w, h, r) => print(`video size ${w}x${h} (${r})`),
  onPlayPositionUpdated: (ms) => print(`position ${ms} ms of ${player.getCurrentTotalDuration()}`),
  onPlayCompleted: () => {
    print('completed');
    player.destroy();
  },
});
player.setPlaybackErrorCallback((error) => {
  print(`error ${error.code} (${CATEGORIES[player.getErrorCategory(error.code)]}): ${error.errorInfo}`);
  player.destroy();
  process.exitCode = 1;
});
player.setPlayerConfig({ positionUpdateIntervalMs: 1000 });
player.setDataSource(source);
player.prepare();
