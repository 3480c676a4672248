'use strict';
// One player per process across workers, and players whose owner went away.
// Each case runs in a child process of its own, so its registry starts empty.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const s = require('./support.js');

const logs = s.tempDir('zvlogs');
test.after(() => fs.rmSync(logs, { recursive: true, force: true }));

const prelude = `
  const { ZVNPlayerAPI } = require(${JSON.stringify(s.addonPath)});
  const control = require(${JSON.stringify(s.controlPath)});
  const { Worker } = require('node:worker_threads');
  const logConfig = { logDirPath: ${JSON.stringify(logs)} };
  const tryCreate = () => { try { return new ZVNPlayerAPI(0, logConfig); } catch { return null; } };
  const until = async (pred, ms = 10000) => {
    const end = Date.now() + ms;
    while (!pred()) {
      if (Date.now() > end) throw new Error('timed out');
      await new Promise((r) => setTimeout(r, 5));
    }
  };
`;

function child(body, flags = []) {
  const out = execFileSync(process.execPath, [...flags, '-e', `const prelude = ${JSON.stringify(prelude)};${prelude}(async () => { ${body} })()
    .then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });`], { timeout: 60000 });
  return out.toString();
}

test('a worker racing the main thread: one player between them', () => {
  child(`
    for (let round = 0; round < 5; round++) {
      const go = new Int32Array(new SharedArrayBuffer(4));
      const worker = new Worker(prelude + \`
        const { workerData, parentPort } = require('node:worker_threads');
        Atomics.wait(workerData, 0, 0);
        const p = tryCreate();
        parentPort.postMessage(p !== null);
        parentPort.once('message', () => { if (p) p.destroy(); parentPort.postMessage('done'); });
      \`, { eval: true, workerData: go });
      await new Promise((r) => worker.once('online', r));
      Atomics.store(go, 0, 1);
      Atomics.notify(go, 0);
      const mine = tryCreate();
      const theirs = await new Promise((r) => worker.once('message', r));
      if ((mine !== null) + theirs !== 1) throw new Error('players made: ' + ((mine !== null) + theirs));
      if (mine) mine.destroy();
      worker.postMessage('release');
      await new Promise((r) => worker.once('message', r));
      await worker.terminate();
      await until(() => control.livePlayers() === 0);
    }
  `);
});

test('a worker that ends with its player alive frees the slot', () => {
  child(`
    const worker = new Worker(prelude + \`
      const p = tryCreate();
      require('node:worker_threads').parentPort.postMessage(p !== null);
    \`, { eval: true });
    const made = await new Promise((r) => worker.once('message', r));
    if (!made) throw new Error('the worker made no player');
    if (tryCreate() !== null) throw new Error('two players at once');
    await new Promise((r) => worker.once('exit', r));
    let p = null;
    await until(() => (p = tryCreate()) !== null);
    p.destroy();
  `);
});

test('an environment that ends with a fetch pending and an error callback set ends cleanly', () => {
  child(`
    const worker = new Worker(prelude + \`
      const p = tryCreate();
      p.fetchCurrentStreamIndex(1, () => {});
      p.setPlaybackErrorCallback(() => {});
      setTimeout(() => process.exit(0), 20);
    \`, { eval: true });
    const code = await new Promise((r) => worker.once('exit', r));
    if (code !== 0) throw new Error('worker exit ' + code);
    let p = null;
    await until(() => (p = tryCreate()) !== null);
    p.fetchCurrentStreamInfo(0, () => {});
    globalThis.keep = p; // the process ends with it alive
  `);
});

test('a collected object without destroy() releases its player', () => {
  child(`
    (() => { if (!tryCreate()) throw new Error('no player'); })();
    let p = null;
    await until(() => { globalThis.gc(); return (p = tryCreate()) !== null; });
    p.destroy();
    await until(() => control.livePlayers() === 0);
  `, ['--expose-gc']);
});

test('process exit with a live player ends cleanly', () => {
  child('globalThis.keep = tryCreate(); if (!globalThis.keep) throw new Error("no player");');
});
