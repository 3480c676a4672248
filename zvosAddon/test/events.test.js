'use strict';
// Playback events, one-shot answers and errors as JavaScript receives them,
// from real media played from files and from nginx.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const s = require('./support.js');

const { ZVNPlayerAPI, ZVNPlayerErrorType } = s.loadAddon();
const control = s.loadControl();
const mainThread = control.threadId();
const NAMES = ['onPlayPositionUpdated', 'onPlayBufferPositionUpdated', 'onPlayStateChanged', 'onVideoSizeChanged',
  'onAutoPlayStart', 'onPlayCompleted', 'onPlayFirstFrame', 'onMediaInfoInitialized', 'onLoadingBegin',
  'onLoadingProgress', 'onLoadingEnd', 'onPlayDownloadSpeed', 'onSubtitleExternalAdded', 'onPlaySeekStart',
  'onPlaySeekCompleted', 'onStreamSwitchCompleted', 'onStreamOperated', 'onStreamPrepared', 'onRenderModeChanged',
  'onAudioPassthroughSetup', 'onNetWorkStateChange', 'onSubtitleHierarchy'];
const PERIODIC = new Set(['onPlayPositionUpdated', 'onPlayBufferPositionUpdated', 'onPlayDownloadSpeed']);
let media;
let logs;
let nginx;

test.before(async () => {
  media = s.makeMedia(s.tempDir('zvmedia'));
  logs = s.tempDir('zvlogs');
  nginx = await s.startNginx(media.dir);
});
test.after(async () => {
  await nginx?.stop();
  fs.rmSync(media.dir, { recursive: true, force: true });
  fs.rmSync(logs, { recursive: true, force: true });
});

// Records every callback with its arguments, its time and whether it ran on
// the main thread.
function recorder(names = NAMES) {
  const events = [];
  const callbacks = {};
  for (const name of names) {
    callbacks[name] = (...args) => {
      events.push({ name, args, at: performance.now(), main: control.threadId() === mainThread });
    };
  }
  const seen = (name, from = 0) => events.slice(from).some((e) => e.name === name);
  return { events, callbacks, seen, wait: (name, ms = 10000) => s.waitFor(() => seen(name), ms) };
}

async function withPlayer(fn) {
  const p = new ZVNPlayerAPI(0, { logDirPath: logs, logFileBasename: 'events' });
  try {
    await fn(p);
  } finally {
    p.destroy();
  }
}

function probeStreams(file) {
  return JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', file])).streams;
}

// What a track information object must say of an ffprobe stream.
function assertTrackMatches(track, stream) {
  assert.equal(track.streamIndex, stream.index);
  assert.equal(track.codecName, stream.codec_name);
  assert.equal(track.language, stream.tags?.language ?? '');
  assert.equal(track.title, stream.tags?.title ?? '');
  assert.equal(typeof track.bitrate, 'bigint');
  if (stream.bit_rate !== undefined) {
    assert.equal(track.bitrate, BigInt(stream.bit_rate));
  }
  if (stream.codec_type === 'video') {
    assert.equal(track.trackType, 0);
    assert.equal(track.videoWidth, stream.width);
    assert.equal(track.videoHeight, stream.height);
    assert.equal(track.hdrType, stream.color_transfer === 'smpte2084' ? 1 : 0);
  } else if (stream.codec_type === 'audio') {
    assert.equal(track.trackType, 1);
    assert.equal(track.channels, stream.channels);
    assert.equal(track.sampleRate, Number(stream.sample_rate));
  } else if (stream.codec_type === 'subtitle') {
    assert.equal(track.trackType, 2);
  }
}

const fetch = (p, method, type) => new Promise((resolve) => p[method](type, (result, error) => resolve({ result, error })));

for (const [where, url] of [['a file', (name) => media.path(name)], ['nginx', (name) => nginx.url(name)]]) {
  test(`from ${where}: prepare, play, seek, audio switch and completion raise events in order`, async () => {
    await withPlayer(async (p) => {
      const r = recorder();
      p.setPlaybackEventCallback(r.callbacks);
      p.setPlayerConfig({ positionUpdateIntervalMs: 200 });
      p.setDataSource(url('tracks.mkv'));
      p.prepare();
      assert.ok(await r.wait('onStreamPrepared'));
      assert.ok(await s.waitFor(() => p.getCurrentState() === 2));
      p.play();
      assert.ok(await r.wait('onPlayFirstFrame'));
      const beforeSeek = r.events.length;
      p.seekToPosition(1000);
      assert.ok(await s.waitFor(() => r.seen('onPlaySeekCompleted', beforeSeek)));
      p.switchStreamWithIndex(2);
      assert.ok(await r.wait('onStreamSwitchCompleted'));
      assert.ok(await r.wait('onPlayCompleted', 10000));
      assert.ok(await s.waitFor(() => r.events.at(-1).name === 'onPlayStateChanged'));

      assert.ok(r.events.every((e) => e.main), 'every callback runs on the main thread');
      const order = r.events.filter((e) => !PERIODIC.has(e.name)).map((e) =>
        (e.name === 'onPlayStateChanged' ? `state ${e.args.join('>')}` : e.name));
      // Loading after the first play is the network's business, not the order's.
      const start = order.indexOf('onLoadingEnd');
      const tail = order.slice(start + 1).filter((n) => n !== 'onLoadingBegin' && n !== 'onLoadingEnd');
      assert.deepEqual([...order.slice(0, start + 1), ...tail], [
        'state 0>1', 'onLoadingBegin', 'onMediaInfoInitialized', 'onLoadingEnd', 'onStreamPrepared', 'state 1>2',
        'state 2>3', 'onPlayFirstFrame', 'onVideoSizeChanged',
        'onPlaySeekStart', 'onPlaySeekCompleted',
        'onStreamOperated', 'onStreamSwitchCompleted',
        'onPlayCompleted', 'state 3>6',
      ]);
      const named = (name) => r.events.find((e) => e.name === name);
      assert.deepEqual(named('onVideoSizeChanged').args, [160, 120, 0]);
      assert.deepEqual(named('onPlaySeekStart').args, [false]);
      const operated = named('onStreamOperated').args[0];
      assert.equal(operated.type, 0);
      assert.equal(operated.info.streamIndex, 2);
      assert.equal(named('onStreamSwitchCompleted').args[0].language, 'fra');

      // The media information and the fetched stream agree with ffprobe.
      const streams = probeStreams(media.path('tracks.mkv'));
      const info = named('onMediaInfoInitialized').args[0];
      assert.equal(info.trackInfos.length, streams.length);
      info.trackInfos.forEach((t, i) => assertTrackMatches(t, streams[i]));
      const audio = await fetch(p, 'fetchCurrentStreamInfo', 1);
      assertTrackMatches(audio.result, streams[2]);
      assert.deepEqual(audio.error, { code: 0, errorInfo: '' });

      // Positions at the interval asked for, buffer positions and speeds beside them.
      const positions = r.events.filter((e) => e.name === 'onPlayPositionUpdated');
      assert.ok(positions.length >= 5, `${positions.length} positions`);
      const gaps = positions.slice(1, 6).map((e, i) => e.at - positions[i].at);
      for (const g of gaps.slice(1)) {
        assert.ok(g >= 160 && g <= 240, `positions ${gaps.map(Math.round)} ms apart`);
      }
      assert.ok(r.seen('onPlayBufferPositionUpdated') && r.seen('onPlayDownloadSpeed'));
    });
  });
}

test('fetches answer what ffprobe says: HDR kind, rotation, BigInt bit rates, index and meta', async () => {
  await withPlayer(async (p) => {
    const r = recorder();
    p.setPlaybackEventCallback(r.callbacks);
    for (const [name, rotate] of [['rotated.mp4', 90], ['hdr10.mkv', 0]]) {
      p.setDataSource(media.path(name));
      p.prepare();
      assert.ok(await s.waitFor(() => p.getCurrentState() === 2));
      const streams = probeStreams(media.path(name));
      const video = await fetch(p, 'fetchCurrentStreamInfo', 0);
      assertTrackMatches(video.result, streams[0]);
      const index = await fetch(p, 'fetchCurrentStreamIndex', 0);
      assert.deepEqual(index, { result: 0, error: { code: 0, errorInfo: '' } });
      const meta = await fetch(p, 'fetchCurrentStreamMeta', 0);
      assert.equal(meta.result.rotate, rotate);
      assert.equal(meta.result.width, streams[0].width);
      assert.equal(typeof meta.result.duration, 'bigint');
      p.stop();
    }
    const hdr = r.events.filter((e) => e.name === 'onMediaInfoInitialized').at(-1).args[0];
    assert.equal(hdr.trackInfos[0].hdrType, 1);
    // No subtitle in the clip: an error answer, still once.
    const none = await fetch(p, 'fetchCurrentStreamInfo', 2);
    assert.notEqual(none.error.code, 0);
    assert.equal(typeof none.error.errorInfo, 'string');
  });
});

test('disableVideo: playback without a first frame', async () => {
  await withPlayer(async (p) => {
    const r = recorder();
    p.setPlaybackEventCallback(r.callbacks);
    p.setPlayerConfig({ disableVideo: true });
    p.setDataSource(media.path('clip.mp4'));
    p.setAutoPlay(true);
    p.prepare();
    assert.ok(await r.wait('onPlayCompleted'));
    assert.equal(r.seen('onPlayFirstFrame'), false);
    assert.ok(r.seen('onAutoPlayStart'));
  });
});

test('a fetch calls back after its call returns, once, also when the player answers twice', async () => {
  await withPlayer(async (p) => {
    p.setDataSource(media.path('clip.mp4'));
    p.prepare();
    assert.ok(await s.waitFor(() => p.getCurrentState() === 2));
    assert.equal(control.injectFault('double-answer'), 0);
    try {
      const counts = { fetchCurrentStreamInfo: 0, fetchCurrentStreamIndex: 0, fetchCurrentStreamMeta: 0 };
      for (const method of Object.keys(counts)) {
        let returned = false;
        p[method](1, () => {
          assert.ok(returned, `${method} called back inside its call`);
          counts[method]++;
        });
        returned = true;
      }
      // The second answers come right after the first: a turn of the loop sees them.
      assert.ok(await s.waitFor(() => Object.values(counts).every((n) => n >= 1)));
      await new Promise((r) => setTimeout(r, 50));
      assert.deepEqual(counts, { fetchCurrentStreamInfo: 1, fetchCurrentStreamIndex: 1, fetchCurrentStreamMeta: 1 });
    } finally {
      control.injectFault('');
    }
  });
});

// A server that accepts and never answers.
async function silentServer() {
  const sockets = [];
  const server = net.createServer((c) => sockets.push(c));
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    close: () => new Promise((r) => { sockets.forEach((c) => c.destroy()); server.close(r); }),
  };
}

test('real failures reach the error callback with their category; the state is then error', async () => {
  const silent = await silentServer();
  const closedPort = await s.freePort();
  try {
    await withPlayer(async (p) => {
      const errors = [];
      p.setPlaybackErrorCallback((e) => errors.push({ ...e, main: control.threadId() === mainThread }));
      p.setPlayerConfig({ networkTimeout: 500 });
      const cases = [
        [nginx.url('absent.mp4'), ZVNPlayerErrorType.NETWORK],
        [`http://127.0.0.1:${closedPort}/clip.mp4`, ZVNPlayerErrorType.NETWORK],
        [`http://127.0.0.1:${silent.port}/clip.mp4`, ZVNPlayerErrorType.NETWORK],
        [media.path('absent.mp4'), ZVNPlayerErrorType.SOURCE],
        [media.path('junk.mp4'), ZVNPlayerErrorType.SOURCE],
      ];
      for (const [source, category] of cases) {
        const before = errors.length;
        p.setDataSource(source);
        p.prepare();
        assert.ok(await s.waitFor(() => errors.length > before, 10000), source);
        const e = errors.at(-1);
        assert.equal(p.getErrorCategory(e.code), category, `${source}: ${e.code} ${e.errorInfo}`);
        assert.deepEqual(Object.keys(e), ['code', 'errorInfo', 'main']);
        assert.ok(e.main);
        assert.ok(await s.waitFor(() => p.getCurrentState() === 7));
      }
    });
    await withPlayer(async (p) => {
      // The callback set last is the one that hears.
      const replaced = [];
      const errors = [];
      p.setPlaybackErrorCallback((e) => replaced.push(e));
      p.setPlaybackErrorCallback((e) => errors.push(e));
      p.play();
      assert.ok(await s.waitFor(() => errors.length === 1));
      assert.equal(p.getErrorCategory(errors[0].code), ZVNPlayerErrorType.OPERATION);
      assert.equal(replaced.length, 0);
    });
  } finally {
    await silent.close();
  }
});

test('callbacks objects: the new one hears, a bad one leaves the old, nothing after destroy()', async () => {
  const p = new ZVNPlayerAPI(0, { logDirPath: logs, logFileBasename: 'events' });
  const first = recorder();
  const second = recorder();
  p.setPlaybackEventCallback(first.callbacks);
  p.setPlaybackEventCallback(second.callbacks);
  for (const bad of [{ onPlayCompleted: 5 }, { onPlayStateChanged: undefined },
    { get onPlayFirstFrame() { throw new Error('getter'); } }]) {
    assert.throws(() => p.setPlaybackEventCallback(bad));
  }
  assert.throws(() => p.setPlaybackEventCallback({ onLoadingEnd: 'x' }),
    { name: 'TypeError', message: 'Expected AbstractCallback instance' });
  p.setDataSource(media.path('clip.mp4'));
  p.prepare();
  assert.ok(await second.wait('onStreamPrepared'));
  assert.equal(first.events.length, 0);
  // Positions from four injected threads: each thread's in order, none lost,
  // and 2**31 arrives negative.
  const count = 2000;
  assert.equal(control.startEmitters(4, count, 2 ** 31, 0), 0);
  const positions = () => second.events.filter((e) => e.name === 'onPlayPositionUpdated').map((e) => e.args[0]);
  assert.ok(await s.waitFor(() => positions().length >= 4 * count), `${positions().length} positions`);
  control.joinEmitters();
  const got = positions();
  assert.equal(got.length, 4 * count);
  assert.ok(got.every((v) => v < 0));
  for (let t = 0; t < 4; t++) {
    const mine = got.map((v) => v + 2 ** 31).filter((v) => v >= t * count && v < (t + 1) * count);
    assert.deepEqual(mine, Array.from({ length: count }, (_, i) => t * count + i), `thread ${t}`);
  }
  assert.ok(second.events.every((e) => e.main));
  assert.ok(control.eventThreads() >= 2);
  p.destroy();
  const heard = second.events.length;
  p.fetchCurrentStreamIndex(0, () => assert.fail('a fetch after destroy() called back'));
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(second.events.length, heard);
});
