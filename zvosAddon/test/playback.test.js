'use strict';
// Real media played through the class: from files, and from nginx through
// tinyproxy with the request options.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const s = require('./support.js');

const { ZVNPlayerAPI } = s.loadAddon();
const control = s.loadControl();
const STATE = { INITIALIZED: 1, PREPARED: 2, PLAYING: 3, PAUSED: 4, COMPLETED: 6, ERROR: 7 };
let media;
let logs;
let nginx;
let proxy;

test.before(async () => {
  media = s.makeMedia(s.tempDir('zvmedia'));
  logs = s.tempDir('zvlogs');
  nginx = await s.startNginx(media.dir);
  proxy = await s.startTinyproxy();
});
test.after(async () => {
  await nginx?.stop();
  await proxy?.stop();
  fs.rmSync(media.dir, { recursive: true, force: true });
  fs.rmSync(logs, { recursive: true, force: true });
});

async function withPlayer(fn) {
  const p = new ZVNPlayerAPI(0, { logDirPath: logs, logFileBasename: 'playback' });
  try {
    await fn(p);
  } finally {
    p.destroy();
  }
}

async function prepared(p, url) {
  p.setDataSource(url);
  assert.equal(p.getCurrentState(), STATE.INITIALIZED);
  p.prepare();
  assert.ok(await s.waitFor(() => p.getCurrentState() !== STATE.INITIALIZED), 'prepare ends');
  assert.equal(p.getCurrentState(), STATE.PREPARED);
}

// Media time against wall time over `span` ms of media.
async function rate(p, span) {
  const t0 = performance.now();
  const p0 = p.getCurrentPosition();
  assert.ok(await s.waitFor(() => p.getCurrentPosition() >= p0 + span, 5000, 1));
  return (p.getCurrentPosition() - p0) / (performance.now() - t0);
}

async function playThrough(p, file) {
  assert.ok(Math.abs(p.getCurrentTotalDuration() - s.probeDurationMs(file)) <= 50);
  p.play();
  assert.equal(p.getCurrentState(), STATE.PLAYING);
  const r1 = await rate(p, 500);
  assert.ok(Math.abs(r1 - 1) <= 0.15, `rate ${r1} at 1.0`);
  p.setPlaybackSpeed(2);
  assert.equal(p.getCurrentPlaybackSpeed(), 2);
  const r2 = await rate(p, 600);
  assert.ok(Math.abs(r2 - 2) <= 0.3, `rate ${r2} at 2.0`);
  p.pause();
  assert.equal(p.getCurrentState(), STATE.PAUSED);
  const held = p.getCurrentPosition();
  assert.equal(await s.waitFor(() => p.getCurrentPosition() !== held, 100), false);
  // The position moves once a seek has landed: a keyframe at or before the
  // target (one a second), or the target itself.
  p.seekToPosition(2500);
  assert.ok(await s.waitFor(() => p.getCurrentPosition() < 2500 && p.getCurrentPosition() >= 2000));
  p.seekToPosition2(1500, 0); // accurate
  assert.ok(await s.waitFor(() => p.getCurrentPosition() === 1500));
  p.seekToPosition2(2200, 0);
  p.play();
  assert.ok(await s.waitFor(() => p.getCurrentState() === STATE.COMPLETED, 5000));
  assert.equal(p.getCurrentPosition(), p.getCurrentTotalDuration());
}

test('a file plays on the clock: states, rates, seeks and completion', async () => {
  await withPlayer(async (p) => {
    await prepared(p, media.path('clip.mp4'));
    await playThrough(p, media.path('clip.mp4'));
  });
});

for (const [where, url] of [['files', (name) => `file://${media.path(name)}`],
  ['nginx through tinyproxy', (name) => nginx.url(name)]]) {
  test(`from ${where}: a rotated clip, an audio switch, AC-3 and 10-bit PQ`, async () => {
    await withPlayer(async (p) => {
      p.setPlayerConfig(where === 'files' ? {} : { httpProxy: proxy.url });
      await prepared(p, url('rotated.mp4'));
      assert.deepEqual(p.getCurrentVideoParams(), { videoWidth: 160, videoHeight: 120, angle: 90 });
      p.stop();
      await prepared(p, url('tracks.mkv'));
      assert.equal(p.getCurrentStreamIndex(1), 1);
      assert.equal(p.getCurrentStreamIndex(2), 3);
      p.switchStreamWithIndex(2);
      assert.ok(await s.waitFor(() => p.getCurrentStreamIndex(1) === 2));
      // An external .srt becomes a fifth track; junk does not.
      p.addExternalSubtitle(url('junk.mp4'), true);
      p.addExternalSubtitle(url('subs.srt'), true);
      assert.ok(await s.waitFor(() => p.getCurrentStreamIndex(2) === 4));
      p.stop();
      await prepared(p, url('ac3.mkv'));
      assert.equal(p.getCurrentVideoParams().videoWidth, 0);
      assert.ok(Math.abs(p.getCurrentTotalDuration() - s.probeDurationMs(media.path('ac3.mkv'))) <= 50);
      p.stop();
      await prepared(p, url('hdr10.mkv'));
      assert.equal(p.getVideoDynamicRange(), 1);
    });
  });
}

test('broken sources end in the error state', async () => {
  await withPlayer(async (p) => {
    for (const name of ['junk.mp4', 'truncated.mp4', 'absent.mp4']) {
      p.setDataSource(media.path(name));
      p.prepare();
      assert.ok(await s.waitFor(() => p.getCurrentState() === STATE.ERROR), name);
    }
    for (const name of ['absent.mp4', 'junk.mp4', 'truncated.mp4']) {
      p.setDataSource(nginx.url(name));
      p.prepare();
      assert.ok(await s.waitFor(() => p.getCurrentState() === STATE.ERROR), name);
    }
  });
});

test('from nginx through tinyproxy with the request options', async () => {
  await withPlayer(async (p) => {
    p.setPlayerConfig({
      httpProxy: proxy.url,
      userAgent: 'ZVNTestAgent/1.0',
      referer: 'http://referer.example/page',
      customHeaders: ['X-One: first', 'X-Two: second\r\nX-Evil: smuggled'],
    });
    const url = nginx.url('clip.mp4');
    await prepared(p, url);
    await playThrough(p, media.path('clip.mp4'));
    const access = nginx.accessLog();
    assert.match(access, /GET \/clip\.mp4 HTTP\/1\.1\|ua=ZVNTestAgent\/1\.0\|ref=http:\/\/referer\.example\/page\|one=first\|evil=-\|two=-/);
    assert.doesNotMatch(access, /smuggled/);
    assert.match(proxy.log(), new RegExp(`GET ${url.replace(/[.]/g, '\\.')}`));
  });
});

test('the player log masks URL queries', async () => {
  await withPlayer(async (p) => {
    p.setDataSource(`${nginx.url('absent.mp4')}?token=secret-value`);
    p.prepare();
    assert.ok(await s.waitFor(() => p.getCurrentState() === STATE.ERROR));
  });
  const log = fs.readFileSync(`${logs}/playback.log`, 'utf8');
  assert.match(log, /absent\.mp4\?\*\*\*/);
  assert.doesNotMatch(log, /secret-value/);
  assert.equal(control.livePlayers(), 0);
});
