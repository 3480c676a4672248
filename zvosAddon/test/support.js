'use strict';
// Shared by the add-on's tests: the built modules, test media made with the
// ffmpeg tool, and nginx and tinyproxy peers on 127.0.0.1 with free ports,
// each in a temporary folder that stop() removes.
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.ZV_BUILD_DIR || path.join(__dirname, '..', '..', 'build', 'default');
const addonPath = path.join(buildDir, 'zvosAddon', 'zvosAddon.node');
const controlPath = path.join(buildDir, 'platform', 'vidora', 'vidora_control.node');

function loadAddon() {
  if (!fs.existsSync(addonPath)) {
    throw new Error(`${addonPath} is missing: build the tree first (cmake --build --preset default)`);
  }
  return require(addonPath);
}

function loadControl() {
  return require(controlPath);
}

// The stand-in's call log as arrays: [name, args...].
function calls(control, name) {
  const lines = control.callLog().split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l));
  return name ? lines.filter((c) => c[0] === name) : lines;
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The absolute path of a tool: on PATH, else in /usr/sbin or /sbin, where
// Debian puts servers such as nginx that a user's PATH does not name.
function toolPath(tool) {
  const dirs = (process.env.PATH || '').split(':').map((d) => d || '.').concat(['/usr/sbin', '/sbin']);
  for (const dir of dirs) {
    const candidate = path.resolve(dir, tool);
    try {
      if (fs.statSync(candidate).isFile()) {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      }
    } catch {
      // not there: the next folder
    }
  }
  return null;
}

// The tool's path; throws an install hint when it is nowhere.
function have(tool, pkg) {
  const found = toolPath(tool);
  if (!found) {
    throw new Error(`${tool} is not installed: apt-get install ${pkg}`);
  }
  return found;
}

// Polls pred until it holds or the deadline passes.
async function waitFor(pred, timeoutMs = 10000, stepMs = 5) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await pred()) {
      return true;
    }
    if (Date.now() > end) {
      return false;
    }
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Small, short media: H.264/AAC mp4 with a keyframe a second, a rotated copy,
// an mkv with two audio tracks and an ASS subtitle, AC-3, 10-bit PQ, an .srt,
// a truncated file and junk.
function makeMedia(dir) {
  const ffmpeg = have('ffmpeg', 'ffmpeg');
  const f = (args) => execFileSync(ffmpeg, ['-hide_banner', '-v', 'error', '-y', ...args], { stdio: 'pipe' });
  const p = (n) => path.join(dir, n);
  const av = ['-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=25:duration=3', '-f', 'lavfi', '-i',
    'sine=frequency=440:duration=3'];
  fs.writeFileSync(p('subs.srt'), '1\n00:00:00,500 --> 00:00:02,000\nhello\n\n');
  f([...av, '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '25', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
    '-shortest', p('clip.mp4')]);
  f(['-i', p('clip.mp4'), '-c', 'copy', '-metadata:s:v:0', 'rotate=90', p('rotated.mp4')]);
  f([...av, '-f', 'lavfi', '-i', 'sine=frequency=880:duration=3', '-i', p('subs.srt'), '-map', '0', '-map', '1',
    '-map', '2', '-map', '3', '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '25', '-c:a', 'aac', '-c:s', 'ass',
    '-metadata:s:a:0', 'language=eng', '-metadata:s:a:1', 'language=fra', '-shortest', p('tracks.mkv')]);
  f(['-f', 'lavfi', '-i', 'sine=frequency=440:duration=2', '-c:a', 'ac3', p('ac3.mkv')]);
  f(['-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=25:duration=1', '-c:v', 'libx264', '-pix_fmt', 'yuv420p10le',
    '-color_trc', 'smpte2084', '-color_primaries', 'bt2020', '-colorspace', 'bt2020nc', p('hdr10.mkv')]);
  fs.writeFileSync(p('truncated.mp4'), fs.readFileSync(p('clip.mp4')).subarray(0, 20000));
  fs.writeFileSync(p('junk.mp4'), Buffer.from(Array.from({ length: 50000 }, (_, i) => (i * 7919) % 251)));
  return { dir, path: p };
}

function probeDurationMs(file) {
  const out = execFileSync(have('ffprobe', 'ffmpeg'), ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file]);
  return Math.round(parseFloat(out.toString()) * 1000);
}

function waitForLine(file, text, timeoutMs) {
  return waitFor(() => fs.existsSync(file) && fs.readFileSync(file, 'utf8').includes(text), timeoutMs, 20);
}

function stopChild(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) {
      resolve();
      return;
    }
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
  });
}

// nginx serving `root`; its access log records the headers the tests look at.
async function startNginx(root) {
  const nginx = have('nginx', 'nginx-light');
  const dir = tempDir('zvnginx');
  const port = await freePort();
  const accessLog = path.join(dir, 'access.log');
  const conf = [
    'daemon off;', 'master_process off;', `pid ${dir}/nginx.pid;`, `error_log ${dir}/error.log info;`,
    process.getuid && process.getuid() === 0 ? 'user root;' : '',
    'events { worker_connections 256; }',
    'http {',
    "  log_format probe '$request|ua=$http_user_agent|ref=$http_referer|one=$http_x_one|evil=$http_x_evil|two=$http_x_two';",
    `  access_log ${accessLog} probe;`,
    '  default_type application/octet-stream;',
    ...['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map((t) => `  ${t}_temp_path ${dir}/${t};`),
    `  server { listen 127.0.0.1:${port}; root ${root}; }`,
    '}',
  ].join('\n');
  fs.writeFileSync(path.join(dir, 'nginx.conf'), conf);
  const child = spawn(nginx, ['-e', path.join(dir, 'error.log'), '-p', dir, '-c', path.join(dir, 'nginx.conf')],
    { stdio: 'ignore' });
  const up = await waitFor(() => new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  }), 10000, 20);
  if (!up) {
    await stopChild(child);
    throw new Error(`nginx did not start: ${fs.readFileSync(path.join(dir, 'error.log'), 'utf8')}`);
  }
  return {
    port,
    url: (name) => `http://127.0.0.1:${port}/${name}`,
    accessLog: () => (fs.existsSync(accessLog) ? fs.readFileSync(accessLog, 'utf8') : ''),
    stop: async () => {
      await stopChild(child);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function startTinyproxy() {
  const tinyproxy = have('tinyproxy', 'tinyproxy');
  const dir = tempDir('zvtinyproxy');
  const port = await freePort();
  const log = path.join(dir, 'tinyproxy.log');
  fs.writeFileSync(path.join(dir, 'tinyproxy.conf'), [
    `Port ${port}`, 'Listen 127.0.0.1', 'Bind 127.0.0.1', 'Timeout 60', 'MaxClients 20', 'Allow 127.0.0.1',
    'LogLevel Info', `LogFile "${log}"`, `PidFile "${dir}/tinyproxy.pid"`, 'DisableViaHeader Yes', '',
  ].join('\n'));
  const child = spawn(tinyproxy, ['-d', '-c', path.join(dir, 'tinyproxy.conf')], { stdio: 'ignore' });
  if (!(await waitForLine(log, 'Accepting connections', 10000))) {
    await stopChild(child);
    throw new Error('tinyproxy did not start');
  }
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    log: () => fs.readFileSync(log, 'utf8'),
    stop: async () => {
      await stopChild(child);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

module.exports = {
  addonPath, controlPath, loadAddon, loadControl, calls, tempDir, waitFor, freePort, makeMedia, probeDurationMs,
  startNginx, startTinyproxy, toolPath, have,
};
