'use strict';
// Every method fed values no caller should send: only JavaScript errors may
// come out, and the process must end normally.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const s = require('./support.js');

const logs = s.tempDir('zvlogs');
test.after(() => fs.rmSync(logs, { recursive: true, force: true }));

const script = `
  const { ZVNPlayerAPI } = require(${JSON.stringify(s.addonPath)});
  const throwing = new Proxy({}, {
    has() { throw new Error('has trap'); },
    get() { throw new Error('get trap'); },
    getPrototypeOf() { throw new Error('proto trap'); },
  });
  const getters = {};
  for (const k of ['logDirPath', 'networkTimeout', 'httpProxy', 'customHeaders', 'font_size', 'brightness',
                   'enableDiskCache', 'onPlayPositionUpdated']) {
    Object.defineProperty(getters, k, { get() { throw new Error('getter ' + k); }, enumerable: true });
  }
  const values = [Symbol('s'), 10n, -(2n ** 70n), NaN, Infinity, -0, 2 ** 53, -1e308, throwing, getters,
    'a\\0b', '', undefined, null, {}, [], [Symbol('x')], { customHeaders: [Symbol('h'), 'X: 1\\r\\n'] },
    { toString() { throw new Error('toString'); }, valueOf() { throw new Error('valueOf'); } },
    () => {}, new Proxy(function () {}, { apply() { throw new Error('apply'); } }), Object.create(null)];
  let errors = 0;
  let others = 0;
  const call = (target, method, args) => {
    try {
      target[method](...args);
    } catch (e) {
      if (e instanceof Error) errors++; else others++;
    }
  };
  const exercise = (p) => {
    const methods = Object.getOwnPropertyNames(ZVNPlayerAPI.prototype)
      .filter((m) => m !== 'constructor' && m !== 'destroy');
    for (const m of methods) {
      call(p, m, []);
      for (const v of values) {
        call(p, m, [v]);
        call(p, m, [1, v]);
        call(p, m, [v, v, v, v]);
        call(p, m, [1, 2, 3, v]);
      }
    }
  };
  for (const v of values) {
    try { new ZVNPlayerAPI(v, v).destroy(); } catch (e) { if (e instanceof Error) errors++; else others++; }
    try { new ZVNPlayerAPI(0, v).destroy(); } catch (e) { if (e instanceof Error) errors++; else others++; }
  }
  const p = new ZVNPlayerAPI(0, { logDirPath: ${JSON.stringify(logs)} });
  exercise(p);
  p.destroy();
  exercise(p);
  process.stdout.write(JSON.stringify({ errors, others }) + '\\n');
`;

test('hostile values give JavaScript errors only', () => {
  const r = spawnSync(process.execPath, ['-e', script],
    { timeout: 60000, env: { ...process.env, XDG_CONFIG_HOME: logs } });
  assert.equal(r.status, 0, r.stderr.toString());
  const lines = r.stdout.toString().trim().split('\n');
  const result = JSON.parse(lines[lines.length - 1]);
  assert.equal(result.others, 0);
  assert.ok(result.errors > 1000);
});
