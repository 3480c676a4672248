'use strict';
// The tests' tool lookup for a user whose PATH has no /usr/sbin: nginx lives
// there, and the peers are started by the path found.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const s = require('./support.js');

function withPath(value, body) {
  const saved = process.env.PATH;
  process.env.PATH = value;
  try {
    return body();
  } finally {
    process.env.PATH = saved;
  }
}

const userPath = '/usr/local/bin:/usr/bin:/bin';

test('servers in /usr/sbin are found with a user PATH, tools on PATH as before', () => {
  withPath(userPath, () => {
    for (const tool of ['nginx', 'tinyproxy', 'ffmpeg']) {
      const found = s.have(tool, tool);
      assert.ok(path.isAbsolute(found), found);
      fs.accessSync(found, fs.constants.X_OK);
    }
    if (fs.existsSync('/usr/sbin/nginx')) {
      assert.equal(s.toolPath('nginx'), '/usr/sbin/nginx');
    }
    assert.equal(s.toolPath('zv-no-such-tool'), null);
    assert.throws(() => s.have('zv-no-such-tool', 'zv-package'), /apt-get install zv-package/);
  });
});

test('a folder on PATH comes first; folders and files without the execute bit are passed over', () => {
  const dir = s.tempDir('zvtools');
  try {
    fs.writeFileSync(path.join(dir, 'nginx'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    fs.writeFileSync(path.join(dir, 'tinyproxy'), '#!/bin/sh\n', { mode: 0o644 });
    fs.mkdirSync(path.join(dir, 'ffmpeg'));
    withPath(`${dir}:${userPath}`, () => {
      assert.equal(s.toolPath('nginx'), path.join(dir, 'nginx'));
      assert.notEqual(s.toolPath('tinyproxy'), path.join(dir, 'tinyproxy'));
      assert.notEqual(s.toolPath('ffmpeg'), path.join(dir, 'ffmpeg'));
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('nginx starts and serves with a user PATH', async () => {
  const root = s.tempDir('zvroot');
  fs.writeFileSync(path.join(root, 'hello.txt'), 'hello\n');
  const saved = process.env.PATH;
  process.env.PATH = userPath;
  let nginx;
  try {
    nginx = await s.startNginx(root);
  } finally {
    process.env.PATH = saved;
  }
  try {
    const res = await fetch(nginx.url('hello.txt'));
    assert.equal(res.status, 200);
    assert.equal(await res.text(), 'hello\n');
  } finally {
    await nginx.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
