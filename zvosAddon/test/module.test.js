'use strict';
// The module, the class, construction, one player per process and destroy().
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const s = require('./support.js');

const addon = s.loadAddon();
const control = s.loadControl();
const { ZVNPlayerAPI } = addon;
const logs = s.tempDir('zvlogs');
const logConfig = { logDirPath: logs, logFileBasename: 'module' };
// Players made without log options write below the configuration folder.
process.env.XDG_CONFIG_HOME = logs;

test.after(() => fs.rmSync(logs, { recursive: true, force: true }));

test('the module holds the class and the error kinds, and exports two symbols', () => {
  assert.deepEqual(Object.keys(addon), ['ZVNPlayerAPI', 'ZVNPlayerErrorType']);
  assert.deepEqual(addon.ZVNPlayerErrorType, {
    UNKNOWN: 0, NETWORK: 1, SOURCE: 2, CODEC: 3, RENDER: 4, OPERATION: 5, INTERNAL: 6,
  });
  const names = Object.getOwnPropertyNames(ZVNPlayerAPI.prototype).filter((n) => n !== 'constructor');
  assert.equal(names.length, 68);
  assert.equal(names[0], 'destroy');
  assert.equal(names[67], 'getVersion');
  const exported = execFileSync('nm', ['-D', '--defined-only', s.addonPath]).toString().trim().split('\n')
    .map((l) => l.split(' ').pop());
  assert.deepEqual(exported.sort(), ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
});

test('construction checks its arguments', () => {
  assert.throws(() => ZVNPlayerAPI(1), { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });
  assert.throws(() => new ZVNPlayerAPI(), { name: 'TypeError', message: 'Number expected' });
  assert.throws(() => new ZVNPlayerAPI('1'), { name: 'TypeError', message: 'Number expected' });
  assert.equal(control.livePlayers(), 0);
  // A second argument that is not an object is ignored: the default log options.
  control.clearCallLog();
  control.setCallLog(true);
  const p = new ZVNPlayerAPI(1, 'no options');
  control.setCallLog(false);
  const create = s.calls(control, 'zvn_player_create')[0];
  assert.equal(create[1], 1);
  assert.equal(create[2], `${logs}/ZVNPlayer/logs`);
  assert.equal(create[3], 'zvn_player');
  assert.deepEqual(create.slice(4), [5, 2]);
  assert.equal(ZVNPlayerAPI.getVersion(), p.getVersion());
  assert.match(p.getVersion(), /^vidora /);
  p.destroy();
});

test('a log folder that cannot be made fails the construction', () => {
  const file = path.join(logs, 'a-file');
  fs.writeFileSync(file, 'x');
  assert.throws(() => new ZVNPlayerAPI(0, { logDirPath: path.join(file, 'below') }),
    { name: 'Error', message: 'Failed to create ZVNPlayerAPI' });
  assert.throws(() => new ZVNPlayerAPI(0, { logDirPath: file }), { message: 'Failed to create ZVNPlayerAPI' });
  const p = new ZVNPlayerAPI(0, { logDirPath: path.join(logs, 'made', 'here'), logLevel: '3', maxSize: 10 });
  p.destroy();
  assert.ok(fs.statSync(path.join(logs, 'made', 'here')).isDirectory());
});

for (const [mode, name] of [[0, 'on a library thread'], [1, 'inside the release call'], [2, 'later']]) {
  test(`one player per process, free again after destroy() (teardown ${name})`, async () => {
    control.setReleaseMode(mode);
    try {
      const first = new ZVNPlayerAPI(0, logConfig);
      assert.throws(() => new ZVNPlayerAPI(0, logConfig), { name: 'Error', message: 'Failed to create ZVNPlayerAPI' });
      first.destroy();
      let second;
      assert.ok(await s.waitFor(() => {
        try {
          second = new ZVNPlayerAPI(0, logConfig);
          return true;
        } catch {
          return false;
        }
      }));
      second.destroy();
      assert.ok(await s.waitFor(() => control.livePlayers() === 0));
    } finally {
      control.setReleaseMode(0);
    }
  });
}

test('after destroy() arguments are still checked, calls do nothing, getters answer as without a player', async () => {
  // The previous test's player leaves the slot when the library's release
  // answer arrives, on a thread of its own.
  let p;
  assert.ok(await s.waitFor(() => {
    try {
      p = new ZVNPlayerAPI(0, logConfig);
      return true;
    } catch {
      return false;
    }
  }));
  p.setVolume(30);
  p.destroy();
  control.clearCallLog();
  control.setCallLog(true);
  assert.throws(() => p.seekToPosition('x'), { message: 'Expected (positionMs:Number)' });
  p.play();
  p.setVolume(50);
  p.setDataSource('/nothing');
  p.setPlayerConfig({});
  p.destroy();
  assert.deepEqual(s.calls(control).filter((c) => !c[0].startsWith('zvn_player_get')), []);
  assert.equal(p.getCurrentVolume(), 0);
  assert.equal(p.getCurrentState(), 0);
  assert.equal(p.getOpenHDR(), true);
  assert.equal(p.getCurrentVideoParams(), undefined);
  assert.deepEqual(p.getAdjustVideoColor(), { brightness: 100, contrast: 100, saturation: 100 });
  assert.equal(p.isSupportColorAdjust(), true);
  control.setCallLog(false);
});
