'use strict';
// Argument checks, value conversions and what reaches the player library.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const s = require('./support.js');

const { ZVNPlayerAPI } = s.loadAddon();
const control = s.loadControl();
const logs = s.tempDir('zvlogs');
let player;

test.before(() => {
  player = new ZVNPlayerAPI(0, { logDirPath: logs });
});
test.after(() => {
  player.destroy();
  control.setCallLog(false);
  fs.rmSync(logs, { recursive: true, force: true });
});

// Runs fn with the call log on and returns the calls it made.
function logged(fn) {
  control.clearCallLog();
  control.setCallLog(true);
  try {
    fn();
  } finally {
    control.setCallLog(false);
  }
  return s.calls(control);
}

const fn = () => {};
const refused = [
  ['prepareWithSeekValue', [1], 'Expected (seekValue:bigint, seekType:ZVNSeekType )'],
  ['prepareWithSeekValue', ['1', 0], 'Expected (seekValue:bigint, seekType:ZVNSeekType )'],
  ['seekToPosition', ['1500'], 'Expected (positionMs:Number)'],
  ['seekToPosition2', [1, '0'], 'Expected (positionMs:Number, ZVNSeekMode:Number)'],
  ['switchStreamWithIndex', [true], 'Expected Number '],
  ['getCurrentStreamIndex', [], 'Expected Number '],
  ['setScaleMode', [null], 'Expected Number '],
  ['setSubtitleWindowsMargin', [1, 2, 3], 'Expected Parameters (left, top, right, bottom)'],
  ['setSubtitleWindowsMargin', [1, 2, 3, '4'], 'Expected Parameters (left, top, right, bottom)'],
  ['setOpenHDR', [1], 'Expected boolean'],
  ['syncUpdateViewPos', [1, 2, 3], 'Expected Parameters (x, y, width, height)'],
  ['syncUpdateViewPos2', ['1'], 'Expected Parameters (ZVNWindowEvent)'],
  ['changeScreen', [1, 2, 3, {}], 'Expected Parameters (x, y, width, height)'],
  ['addExternalSubtitle', [5], 'Expected String url '],
  ['removeExternalSubtitle', ['1'], 'Expected Number for index'],
  ['setSubtitleStyleSetting', [null], 'Expected ZVNSubtitleStyle object instance'],
  ['switchSubtitleIndex', [], 'Expected Number for index'],
  ['switchStreamAndStoreIndex', [1], 'Expected Number '],
  ['setDNSResolve', ['a'], 'Expected two arguments (string, string)'],
  ['setIPResolveType', ['4'], 'Expected Number for ZVNIPResolveType'],
  ['setAccurateSeekMaxInterval', [1n], 'Expected Number for maxIntervalMs'],
  ['setHardwareDecoderEnabled', [0], 'Expected boolean'],
  ['setVolume', ['5'], 'Expected number for float'],
  ['setPlaybackSpeed', [], 'Expected number for float'],
  ['setLooping', ['true'], 'Expected boolean '],
  ['setMuted', [1], 'Expected boolean '],
  ['setAutoPlay', [1], 'Expected boolean '],
  ['setDataSource', [7], 'Expected url string '],
  ['setDiskCacheConfig', [true], 'Expected ZVNDiskCacheConfig object'],
  ['setPlayerConfig', [null], 'Expected ZVNPlayerConfig instance '],
  ['fetchCurrentStreamInfo', [1], 'Expected Parameters: (type: number, callback: function)'],
  ['fetchCurrentStreamIndex', [1, {}], 'Expected Parameter type and callback function'],
  ['fetchCurrentStreamMeta', ['1', fn], 'Expected Parameter type and callback function'],
  ['setPlaybackEventCallback', [null], 'Expected AbstractCallback instance'],
  ['setPlaybackErrorCallback', [{}], 'Expected Function'],
  ['setDefaultSubtitleStyleSetting', [3], 'Expected object ZVNSubtitleStyle '],
  ['setRenderColorMode', [true], 'Expected number ColorMode '],
  ['setAdjustVideoColor', ['x'], 'Expected ZVNVideoColorAdjustmentParams param '],
  ['setAudioStereo', [1], 'Expected Boolean '],
  ['setAudioPassthrough', [null], 'Expected Boolean '],
  ['getErrorCategory', ['1'], 'Expected (code:Number)'],
  // Texts with a NUL would be cut short on their way into the library.
  ['setDataSource', ['/media/a.mp4\0.txt'], 'Expected url string '],
  ['addExternalSubtitle', ['a\0b'], 'Expected String url '],
  ['setDNSResolve', ['host', '1.2.3.4\0'], 'Expected two arguments (string, string)'],
];

test('refused arguments throw the method\'s TypeError and call nothing', () => {
  for (const [method, args, text] of refused) {
    const made = logged(() => {
      assert.throws(() => player[method](...args), { name: 'TypeError', message: text }, `${method}(${args})`);
    });
    assert.deepEqual(made, [], method);
  }
});

test('accepted arguments reach the library as the class converts them', () => {
  const cases = [
    [() => player.seekToPosition(1500.9), ['zvn_player_seek_to', 1500, false]],
    [() => player.seekToPosition2(1500, 0), ['zvn_player_seek_to', 1500, true]],
    [() => player.prepareWithSeekValue(2500n, 1), ['zvn_player_prepare', 2500, 1]],
    [() => player.prepareWithSeekValue(1200.7, 0), ['zvn_player_prepare', 1200, 0]],
    [() => player.addExternalSubtitle('/subs.srt', 'yes'), ['zvn_player_add_ext_subtitle', '/subs.srt', false, -1]],
    [() => player.addExternalSubtitle('/subs.srt', true), ['zvn_player_add_ext_subtitle', '/subs.srt', true, -1]],
    [() => player.switchStreamAndStoreIndex(1, 2, 3),
      ['zvn_player_switch_stream_and_store_by_pid', 1, 2, '', -1]],
    [() => player.switchStreamAndStoreIndex(1, 1, 'eng'),
      ['zvn_player_switch_stream_and_store_by_pid', 1, 1, 'eng', -1]],
    [() => player.setAccurateSeekMaxInterval(2 ** 40), ['zvn_player_set_accurate_seek_max_interval', 2147483647]],
    [() => player.setAccurateSeekMaxInterval(-(2 ** 40)), ['zvn_player_set_accurate_seek_max_interval', -2147483648]],
    [() => player.setHardwareDecoderEnabled(false), ['zvn_player_set_decoder_type', 1]],
    [() => player.setIPResolveType(1), ['zvn_player_set_option', 'ipResolveType', '1']],
    [() => player.setVolume(0.75), ['zvn_player_set_volume', 0.75]],
    [() => player.setAdjustVideoColor({ brightness: 10 }), ['zvn_player_set_adjust_video_color', 10, 0, 0]],
    [() => player.setDiskCacheConfig({ enableDiskCache: 1, maxCacheSizeBytes: '99', diskCacheDirectory: 5 }),
      ['zvn_player_set_disk_cache_config', false, null, 0]],
    [() => player.setDiskCacheConfig({ enableDiskCache: true, diskCacheDirectory: '/c', maxCacheSizeBytes: 2 ** 33 }),
      ['zvn_player_set_disk_cache_config', true, '/c', 2 ** 33]],
    [() => player.setSubtitleStyleSetting({}), ['zvn_player_subtitle_style', 0, 0, 0, 0, 0]],
    [() => player.setSubtitleStyleSetting({ font_align: 1.9, font_size: 18.5, offset_ms: '250' }),
      ['zvn_player_subtitle_style', 18.5, 1, 0, 0, 250]],
  ];
  for (const [call, expected] of cases) {
    const made = logged(call).filter((c) => c[0] === expected[0]);
    assert.deepEqual(made, [expected]);
  }
});

test('setPlayerConfig reads its keys by JavaScript conversion', () => {
  const options = (config) => {
    const made = logged(() => player.setPlayerConfig(config));
    const out = {};
    for (const c of made) {
      if (c[0] === 'zvn_player_set_option') out[c[1]] = c[2];
      else out[c[0].replace('zvn_player_', '')] = c.slice(1);
    }
    out.headers = made.filter((c) => c[0] === 'zvn_player_add_custom_http_header').map((c) => c[1]);
    return out;
  };
  const d = options({});
  assert.deepEqual([d.RTMaxDelayTime, d.set_timeout, d.startBufferDuration, d.highLevelBufferDuration,
    d.maxBufferDuration, d.liveStartIndex, d.timerInterval, d.networkRetryCount, d.maxBackwardBufferDuration],
  ['0', [15000], '1000', '1500', '1500', '-3', '500', '2', '0']);
  assert.deepEqual(options({ networkTimeout: undefined }).set_timeout, [0]);
  assert.deepEqual(options({ networkTimeout: '20000' }).set_timeout, [20000]);
  assert.equal(options({ disableAudio: 'false' }).disableAudio, '1');
  assert.equal(options({ httpProxy: null }).http_proxy, 'null');
  assert.deepEqual(options({ customHeaders: 'X-One: 1' }).headers, []);
  assert.deepEqual(options({ customHeaders: ['X-One: 1', 7, 'X-Two: 2'] }).headers, ['X-One: 1', 'X-Two: 2']);
  assert.deepEqual(options({ customHeaders: ['X-One: 1', 'X-Two: 2\r\nX-Evil: 1'] }).headers, ['X-One: 1']);
  assert.equal(options({ maxDelayTime: 3000 }).RTMaxDelayTime, '1500');
  assert.equal(options({ maxBackwardBufferDurationMs: -20 }).maxBackwardBufferDuration, '0');
  assert.equal(options({ maxBackwardBufferDurationMs: 5e9 }).maxBackwardBufferDuration, '5000000000');
  // Inherited keys count too.
  assert.equal(options(Object.create({ maxProbeSize: 4096 })).set_max_probe_size[0], 4096);
});

test('a settings read that fails throws and sends nothing', () => {
  const cases = [
    { networkTimeout: Symbol('x') },
    { get referer() { throw new Error('getter'); } },
    { maxBufferDuration: 10n },
    new Proxy({}, { has() { throw new RangeError('trap'); } }),
    { userAgent: 'agent\0hidden' },
  ];
  for (const config of cases) {
    const made = logged(() => assert.throws(() => player.setPlayerConfig(config)));
    assert.deepEqual(made, []);
  }
  const made = logged(() => assert.throws(() => player.setSubtitleStyleSetting({ font_color: Symbol('c') })));
  assert.deepEqual(made, []);
});

test('getters convert what the player answers', () => {
  player.setVolume(0.75);
  assert.equal(player.getCurrentVolume(), 0);
  player.setVolume(80.6);
  assert.equal(player.getCurrentVolume(), 80);
  player.setSubtitleStyleSetting({ font_size: 18.5, font_align: 2, offset_ms: -40 });
  const style = player.getCurrentSubtitleStyleSetting();
  assert.deepEqual(Object.keys(style), ['font_size', 'font_align', 'font_color', 'font_border_size',
    'font_border_color', 'font_opacity', 'font_border_opacity', 'font_back_ground_color',
    'font_back_ground_opacity', 'font_shadow_color', 'font_shadow_size', 'font_shadow_opacity',
    'font_margin_vertical', 'blur', 'line_spacing', 'offset_ms']);
  assert.equal(style.font_size, 18.5);
  assert.equal(style.offset_ms, -40);
  player.setAdjustVideoColor({ brightness: 10, contrast: '20', saturation: 30.9 });
  assert.deepEqual(player.getAdjustVideoColor(), { brightness: 10, contrast: 20, saturation: 30 });
  assert.equal(player.getErrorCategory(0x10020000 + 404), 1);
  assert.equal(player.getErrorCategory(0x10040001), 3);
  assert.equal(player.getErrorCategory(-1), 6);
  assert.equal(player.isSupportColorAdjust(), true);
  assert.equal(player.getCurrentVideoParams().angle, 0);
});

test('a fetch returns at once and never calls back on the calling turn', () => {
  let called = 0;
  assert.equal(player.fetchCurrentStreamIndex(1, () => { called++; }), undefined);
  assert.equal(called, 0);
});

test('attachView and setAutoPlay write their lines to standard output', () => {
  const script = `
    const { ZVNPlayerAPI } = require(${JSON.stringify(s.addonPath)});
    const p = new ZVNPlayerAPI(0, { logDirPath: ${JSON.stringify(logs)} });
    p.setAutoPlay(true);
    p.setAutoPlay(false);
    try { p.attachView('no number'); } catch (e) { process.stdout.write('caught ' + e.constructor.name + '\\n'); }
    p.destroy();`;
  const out = execFileSync(process.execPath, ['-e', script]).toString();
  assert.match(out, /^setAutoPlay: 1\nsetAutoPlay: 0\nattachView: \(nil\) = 0\ncaught (Type)?Error\n$/);
});
