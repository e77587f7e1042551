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

// Starts the program on the drive and waits for the console line `ready`.
// Without an archive server of its own choosing, none is started.
async function startLibrary(root, args, env, ready) {
  const port = await freePort();
  const kiwix = args.includes('-kiwix-serve') ? [] : ['-kiwix-serve', '/nonexistent'];
  const child = spawn(path.join(root, 'Fernhold/bin/fernhold'),
    ['-nobrowser', '-port', String(port), '-index', path.join(root, 'index'), ...kiwix, ...args],
    { env: Object.assign({}, process.env, env || {}) });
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
