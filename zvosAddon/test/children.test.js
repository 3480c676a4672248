'use strict';
// How a process with a player ends: by itself after destroy(), with answers
// pending, or by process.exit while playing; and what it writes on its
// standard streams meanwhile. Each case runs in a child process, under the
// default build and, when it has been built, under the asan one.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const s = require('./support.js');

let media;
let logs;
test.before(() => {
  media = s.makeMedia(s.tempDir('zvmedia'));
  logs = s.tempDir('zvlogs');
});
test.after(() => {
  fs.rmSync(media.dir, { recursive: true, force: true });
  fs.rmSync(logs, { recursive: true, force: true });
});

const asanBuild = path.join(__dirname, '..', '..', 'build', 'asan');
const builds = [['default', s.addonPath, s.controlPath, {}]];
{
  const addon = path.join(asanBuild, 'zvosAddon', 'zvosAddon.node');
  const control = path.join(asanBuild, 'platform', 'vidora', 'vidora_control.node');
  if (fs.existsSync(addon) && fs.existsSync(control)) {
    const lib = execFileSync('gcc', ['-print-file-name=libasan.so']).toString().trim();
    builds.push(['asan', addon, control, { LD_PRELOAD: lib, ASAN_OPTIONS: 'detect_leaks=0' }]);
  }
}

function run(addon, control, env, body) {
  const script = `
    const { ZVNPlayerAPI } = require(${JSON.stringify(addon)});
    const control = require(${JSON.stringify(control)});
    const p = new ZVNPlayerAPI(0, { logDirPath: ${JSON.stringify(logs)} });
    const clip = ${JSON.stringify(media.path('clip.mp4'))};
    ${body}`;
  return spawnSync(process.execPath, ['-e', script], { env: { ...process.env, ...env }, timeout: 30000 });
}

// Every line the add-on writes on standard output, whole.
const LINE = /^(onPlayStateChanged (NonBlockingCall )?fromState: -?\d+ toState: -?\d+|setAutoPlay: [01])$/;

const cases = [
  ['destroy() in onPlayCompleted: the process ends by itself within a second', `
    let destroyedAt = 0;
    process.on('exit', () => {
      if (!destroyedAt || performance.now() - destroyedAt > 1000) process.exitCode = 3;
    });
    p.setPlaybackEventCallback({
      onPlayStateChanged() {},
      onPlayCompleted() { p.destroy(); destroyedAt = performance.now(); },
    });
    p.setPlaybackErrorCallback(() => {});
    p.setAutoPlay(true);
    p.setDataSource(clip);
    p.prepare();`],
  ['destroy() with a fetch pending: the process ends by itself', `
    p.setPlaybackEventCallback({
      onStreamPrepared() {
        setImmediate(() => {
          p.fetchCurrentStreamMeta(0, () => {});
          p.fetchCurrentStreamInfo(1, () => {});
          p.destroy();
        });
      },
    });
    p.setDataSource(clip);
    p.prepare();`],
  ['process.exit(0) while playing', `
    p.setPlaybackEventCallback({
      onPlayStateChanged() {},
      onPlayPositionUpdated(pos) { if (pos > 200) process.exit(0); },
    });
    p.setPlaybackErrorCallback(() => {});
    p.setPlayerConfig({ positionUpdateIntervalMs: 20 });
    p.setDataSource(clip);
    p.prepare();
    p.setAutoPlay(true);
    control.startEmitters(2, 100000, 0, 10);
    setTimeout(() => process.exit(4), 20000);`],
  ['a callbacks object without a name: its events are dropped silently', `
    p.setPlaybackEventCallback({ onPlayCompleted() { p.destroy(); } });
    p.setPlayerConfig({ positionUpdateIntervalMs: 20 });
    p.setAutoPlay(true);
    p.setDataSource(clip);
    p.prepare();`],
];

for (const [build, addon, control, env] of builds) {
  for (const [name, body] of cases) {
    test(`${build}: ${name}`, () => {
      const r = run(addon, control, env, body);
      const stderr = r.stderr.toString();
      assert.equal(r.status, 0, `exit ${r.status} ${r.signal ?? ''}: ${stderr}`);
      assert.equal(stderr, '', 'nothing on standard error');
      const lines = r.stdout.toString().split('\n').filter((l) => l.length > 0);
      for (const line of lines) {
        assert.match(line, LINE);
      }
    });
  }
}

if (builds.length === 1) {
  test('asan: the child cases', {
    skip: 'the asan build of the add-on is absent (cmake --preset asan; cmake --build --preset asan --target zvosAddon vidora_control)',
  }, () => {});
}

test('the example plays a clip, printing its events', () => {
  const script = path.join(__dirname, '..', '..', 'examples', 'play.js');
  // The example logs under the temporary folder: one of the test's own.
  const tmp = s.tempDir('zvexample');
  const r = spawnSync(process.execPath, [script, media.path('clip.mp4'), path.dirname(path.dirname(s.addonPath))],
    { timeout: 30000, env: { ...process.env, TMPDIR: tmp } });
  fs.rmSync(tmp, { recursive: true, force: true });
  assert.equal(r.status, 0, r.stderr.toString());
  const out = r.stdout.toString();
  for (const line of ['loading', 'track 0: h264', 'state prepared -> playing', 'first frame', 'completed']) {
    assert.ok(out.includes(line), `${line} in ${out}`);
  }
});
