'use strict';
// Video and subtitle windows on the window-system stand-in, from JavaScript,
// on real media.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const s = require('./support.js');

const { ZVNPlayerAPI } = s.loadAddon();
const control = s.loadControl();
const winui = require(path.join(path.dirname(path.dirname(s.controlPath)), 'winui', 'winui_control.node'));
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

// On an Electron host the video window is a "STATIC" child of the root, and
// the subtitle window the pop-up the root owns (the root is itself a
// render-widget match).
function windowsOf(host) {
  const video = winui.childrenOf(host.root).find((h) => winui.windowState(h).className === 'STATIC');
  const subtitle = winui.ownedBy(host.root)[0];
  return { video, subtitle };
}

async function prepared(p, file) {
  p.setDataSource(media.path(file));
  p.prepare();
  assert.ok(await s.waitFor(() => p.getCurrentState() === 2));
}

test('windows on a fake Electron host follow layout, resize, move, minimise and scale mode', async (t) => {
  winui.reset();
  winui.setManualClock(true);
  const p = new ZVNPlayerAPI(0, { logDirPath: logs, logFileBasename: 'views' });
  t.after(() => p.destroy());
  const sizes = [];
  p.setPlaybackEventCallback({ onVideoSizeChanged: (...a) => sizes.push(a) });
  const host = winui.makeElectronHost(100, 100, 1000, 1000);
  await prepared(p, 'tracks.mkv');
  control.setCallLog(true);
  control.clearCallLog();
  p.attachView(host.root);
  const { video, subtitle } = windowsOf(host);
  assert.ok(video && subtitle);
  assert.equal(winui.windowState(subtitle).title, 'SubtitleWindow');

  // The table: host size and mode against the video window's rectangle.
  const cases = [
    [1000, 1000, 0, [0, 125, 1000, 749]],
    [1000, 1000, 1, [-166, 0, 1333, 1000]],
    [1600, 900, 0, [200, 0, 1200, 900]],
    [1600, 900, 4, [200, 0, 1200, 900]],
    [1600, 900, 7, [0, 107, 1600, 685]],
    [1600, 900, 2, [0, 0, 1600, 900]],
    [1600, 900, 9, [0, 0, 1600, 900]],
  ];
  for (const [w, h, mode, want] of cases) {
    winui.moveWindow(host.root, 100, 100, w, h);
    p.syncUpdateViewPos(0, 0, w, h);
    p.setScaleMode(mode);
    assert.deepEqual(winui.windowState(video).relative, want, `${w}x${h} mode ${mode}`);
  }
  assert.ok(s.calls(control, 'zvn_player_set_window_size').length >= 1);

  // A move of the host moves the subtitle window (deferred, on the clock);
  // the mkv's ASS subtitle clips it to the video.
  p.setScaleMode(0);
  winui.advance(100);
  winui.moveWindow(host.root, 300, 200, 1600, 900);
  p.syncUpdateViewPos(0, 0, 1600, 900);
  assert.deepEqual(winui.windowState(subtitle).screen, [500, 200, 1200, 900]);

  // Minimised: "Will Mini" and nothing placed.
  const before = winui.windowState(video).moves;
  winui.minimise(host.root, true);
  p.setScaleMode(1);
  assert.ok(s.calls(control, 'zvn_player_log').some((l) => l.includes('Will Mini')));
  assert.equal(winui.windowState(video).moves, before);
  winui.minimise(host.root, false);

  // Playing: frames reach the video window at its laid-out size.
  p.setScaleMode(0);
  p.play();
  assert.ok(await s.waitFor(() => winui.windowState(video).frames >= 3));
  const v = winui.windowState(video);
  assert.deepEqual([v.frameWidth, v.frameHeight], [1200, 900]);
  // The mkv's cue (0.5 s to 2 s) reaches the subtitle window; hidden, it goes.
  assert.ok(await s.waitFor(() => winui.windowState(subtitle).subtitleText === 'hello'));
  assert.ok(p.getCurrentPosition() >= 500);
  p.hideSubtitle();
  assert.ok(await s.waitFor(() => winui.windowState(subtitle).subtitleText === ''));
  assert.ok(p.getCurrentPosition() < 2000);
  // The size event's relayout comes over to this thread: no violation.
  assert.ok(await s.waitFor(() => sizes.length > 0));
  assert.ok(await s.waitFor(() => s.calls(control, 'zvn_player_set_window_size').length > 0));
  assert.deepEqual(winui.violations(), []);

  p.destroy();
  control.setCallLog(false);
  assert.equal(winui.windowState(video).exists, false);
  assert.equal(winui.windowState(subtitle).exists, false);
  assert.equal(control.livePlayers(), 0);
  winui.destroy(host.root);
  assert.equal(winui.liveWindows(), 0);
  assert.deepEqual(winui.violations(), []);
  winui.reset();
});

test('an ordinary host: windows made, detached and released; rotated video laid out turned', async (t) => {
  winui.reset();
  winui.setManualClock(true);
  const p = new ZVNPlayerAPI(0, { logDirPath: logs, logFileBasename: 'views' });
  t.after(() => p.destroy());
  const host = winui.makePlainHost(0, 0, 1000, 1000);
  await prepared(p, 'rotated.mp4');
  p.attachView(host);
  const [video] = winui.childrenOf(host);
  const [subtitle] = winui.ownedBy(video);
  assert.equal(winui.windowState(video).title, 'video show');
  assert.equal(winui.windowState(subtitle).title, 'subtitle show');
  // Re-attached while prepared: a new subtitle window; the retired one goes
  // when the library's answer comes over to this thread.
  p.setPlaybackEventCallback({});
  p.attachView(host);
  const [again] = winui.ownedBy(video).filter((h) => h !== subtitle);
  assert.ok(again);
  assert.ok(await s.waitFor(() => !winui.windowState(subtitle).exists));
  assert.deepEqual(winui.childrenOf(host), [video]);
  p.syncUpdateViewPos(0, 0, 1000, 1000);
  assert.deepEqual(winui.windowState(video).relative, [125, 0, 750, 1000]);
  p.detachView();
  assert.equal(winui.windowState(video).visible, false);
  assert.equal(winui.windowState(video).parent, 0);
  p.attachView(12345); // not a window
  p.destroy();
  assert.equal(winui.windowState(video).exists, false);
  winui.destroy(host);
  assert.equal(winui.liveWindows(), 0);
  assert.deepEqual(winui.violations(), []);
  winui.reset();
});

test('an .srt served by nginx and added while playing shows its cue', async (t) => {
  const nginx = await s.startNginx(media.dir);
  t.after(() => nginx.stop());
  winui.reset();
  const p = new ZVNPlayerAPI(0, { logDirPath: logs, logFileBasename: 'views' });
  t.after(() => p.destroy());
  const host = winui.makePlainHost(0, 0, 640, 480);
  await prepared(p, 'clip.mp4');
  p.attachView(host);
  const [video] = winui.childrenOf(host);
  const [subtitle] = winui.ownedBy(video);
  p.play();
  p.addExternalSubtitle(nginx.url('subs.srt'), true);
  assert.ok(await s.waitFor(() => winui.windowState(subtitle).subtitleText === 'hello'));
  assert.ok(await s.waitFor(() => winui.windowState(subtitle).subtitleText === ''));
  assert.ok(p.getCurrentPosition() >= 2000);
  p.destroy();
  winui.destroy(host);
  assert.equal(winui.liveWindows(), 0);
  assert.deepEqual(winui.violations(), []);
});

test('a size change in the middle of an MPEG-TS stream lays the windows out again', async (t) => {
  const { execFileSync } = require('node:child_process');
  const part = (size, name) => execFileSync('ffmpeg', ['-hide_banner', '-v', 'error', '-y', '-f', 'lavfi', '-i',
    `testsrc=size=${size}:rate=25:duration=1`, '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '25',
    '-pix_fmt', 'yuv420p', media.path(name)]);
  part('160x120', 'first.ts');
  part('320x180', 'second.ts');
  fs.writeFileSync(media.path('joined.ts'),
    Buffer.concat([fs.readFileSync(media.path('first.ts')), fs.readFileSync(media.path('second.ts'))]));
  winui.reset();
  const p = new ZVNPlayerAPI(0, { logDirPath: logs, logFileBasename: 'views' });
  t.after(() => p.destroy());
  const sizes = [];
  p.setPlaybackEventCallback({ onVideoSizeChanged: (w, h) => sizes.push([w, h]) });
  const host = winui.makePlainHost(0, 0, 1000, 1000);
  await prepared(p, 'joined.ts');
  p.attachView(host);
  const [video] = winui.childrenOf(host);
  p.syncUpdateViewPos(0, 0, 1000, 1000);
  assert.deepEqual(winui.windowState(video).relative, [0, 125, 1000, 749]);
  p.play();
  assert.ok(await s.waitFor(() => sizes.some(([w, h]) => w === 320 && h === 180)));
  assert.ok(await s.waitFor(() => winui.windowState(video).relative[3] === 562));
  assert.deepEqual(winui.windowState(video).relative, [0, 219, 1000, 562]);
  assert.ok(await s.waitFor(() => winui.windowState(video).frameHeight === 562));
  p.destroy();
  winui.destroy(host);
  assert.deepEqual(winui.violations(), []);
});

test('subtitle margins scale by the window DPI; small size changes send no size', async (t) => {
  winui.reset();
  const p = new ZVNPlayerAPI(0, { logDirPath: logs, logFileBasename: 'views' });
  t.after(() => p.destroy());
  const host = winui.makePlainHost(200, 300, 800, 600);
  await prepared(p, 'clip.mp4');
  control.setCallLog(true);
  control.clearCallLog();
  t.after(() => control.setCallLog(false));
  p.attachView(host);
  const [video] = winui.childrenOf(host);
  const [subtitle] = winui.ownedBy(video);
  winui.setDpi(subtitle, 144);
  p.setSubtitleStyleSetting({ ...p.getCurrentSubtitleStyleSetting(), font_margin_vertical: 5 });
  p.setSubtitleWindowsMargin(10, 20, 30, 40);
  assert.deepEqual(winui.windowState(subtitle).screen, [215, 270, 740, 570]);
  const sizes = s.calls(control, 'zvn_player_set_window_size').length;
  p.syncUpdateViewPos(0, 0, 802, 597); // within 3 pixels of the reported size
  assert.equal(s.calls(control, 'zvn_player_set_window_size').length, sizes);

  // A clipping subtitle codec raised from another thread, with position
  // events from four more: the relayout comes over to this thread and clips
  // the subtitle window to the video.
  p.setPlaybackEventCallback({ onPlayPositionUpdated: () => {} });
  control.startEmitters(4, 200, 0, 100);
  const { Worker } = require('node:worker_threads');
  const worker = new Worker(`require(${JSON.stringify(s.controlPath)}).raiseSubtitleCodec(94209);`, { eval: true });
  await new Promise((r) => worker.once('exit', r));
  assert.ok(await s.waitFor(() => winui.windowState(subtitle).screen[1] === 300));
  assert.deepEqual(winui.windowState(subtitle).screen, [200, 300, 800, 600]);
  control.joinEmitters();
  p.destroy();
  winui.destroy(host);
  assert.deepEqual(winui.violations(), []);
});
