// What the browser tests share: a library drive of their own made from the
// demo library's real files, the fernhold program started on it, and
// Debian's chromium.
'use strict';
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const { spawn, execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');

const TOP = path.resolve(__dirname, '../..');
const BINARY = process.env.FERNHOLD_BINARY || path.join(TOP, 'build/bin/fernhold');
const SHOTS = process.env.FERNHOLD_SHOTS || path.join(TOP, 'build/ui-screenshots');

function freePort() {
  return new Promise(resolve => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

// A drive with copies (not links: "/lib/" rightly refuses links that leave
// the library) of the named demo folders, and the program two folders below
// its top. "Map" gets the map page's drawing library too.
function makeDrive(folders) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'fernhold-ui-'));
  for (const name of folders) fs.cpSync(path.join(TOP, 'demo', name), path.join(root, name), { recursive: true });
  if (folders.includes('Map')) execFileSync(path.join(TOP, 'tools/map-page/install.sh'), [path.join(root, 'Map')]);
  fs.mkdirSync(path.join(root, 'Fernhold/bin'), { recursive: true });
  fs.copyFileSync(BINARY, path.join(root, 'Fernhold/bin/fernhold'));
  fs.chmodSync(path.join(root, 'Fernhold/bin/fernhold'), 0o755);
  return root;
}

// The program picks its archive server's port as the first free one from
// 8091, free at that moment only: two libraries starting kiwix-serve at once
// (test files run side by side) could pick the same one. So one library at
// a time runs kiwix-serve, holding a lock file (with its test process's id,
// so that a lock left by a test process that died is taken over).
const ARCHIVE_LOCK = path.join(os.tmpdir(), 'fernhold-ui-archive-server.lock');
function alive(pid) {
  try { process.kill(pid, 0); return true; } catch (e) { return e.code === 'EPERM'; }
}
async function takeArchiveLock() {
  for (;;) {
    try {
      fs.writeFileSync(ARCHIVE_LOCK, String(process.pid), { flag: 'wx' });
      return;
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
      let holder = 0;
      try { holder = Number(fs.readFileSync(ARCHIVE_LOCK, 'utf8')); } catch (_) { continue; }
      if (holder && holder !== process.pid && !alive(holder)) { fs.rmSync(ARCHIVE_LOCK, { force: true }); continue; }
      await new Promise(r => setTimeout(r, 100));
    }
  }
}

// Starts the program on the drive and waits for the console line `ready`.
// Without an archive server of its own choosing, none is started.
async function startLibrary(root, args, env, ready) {
  const port = await freePort();
  const ownArchiveServer = args.includes('-kiwix-serve');
  const kiwix = ownArchiveServer ? [] : ['-kiwix-serve', '/nonexistent'];
  if (ownArchiveServer) await takeArchiveLock();
  const child = spawn(path.join(root, 'Fernhold/bin/fernhold'),
    ['-nobrowser', '-port', String(port), '-index', path.join(root, 'index'), ...kiwix, ...args],
    { env: Object.assign({}, process.env, env || {}) });
  if (ownArchiveServer) child.on('exit', () => fs.rmSync(ARCHIVE_LOCK, { force: true }));
  const lib = { port, child, out: '', url: 'http://127.0.0.1:' + port };
  child.stdout.on('data', d => { lib.out += d; });
  child.stderr.on('data', d => { lib.out += d; });
  for (let i = 0; i < 300 && !lib.out.includes(ready); i++) await new Promise(r => setTimeout(r, 100));
  assert.ok(lib.out.includes(ready), lib.out);
  return lib;
}

// Chromium with WebGL drawn in software, so the map draws without a GPU.
async function launch(extraArgs) {
  fs.mkdirSync(SHOTS, { recursive: true });
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist', ...(extraArgs || [])],
  });
}

module.exports = { TOP, SHOTS, freePort, makeDrive, startLibrary, launch };
