// What people expect of a local library app beyond the basics, against the
// real program with the real archive server: browsing the encyclopedias,
// recent questions kept across visits, copying an answer with its sources,
// answers without the AI, and filtering the books.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { TOP, SHOTS, makeDrive, startLibrary, launch } = require('./harness');

let lib, browser, root;

test.before(async () => {
  root = makeDrive(['Guides', 'Books', 'index']);
  execFileSync(path.join(TOP, 'tools/make-demo-zim.sh'), [path.join(root, 'Encyclopedia/demo.zim')]);
  lib = await startLibrary(root, ['-kiwix-serve', 'kiwix-serve', '-llama-server', '/nonexistent'], {}, 'Open this in a web browser');
  browser = await launch();
});

test.after(async () => {
  if (browser) await browser.close();
  if (lib) lib.child.kill('SIGTERM');
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('the encyclopedias card opens the archive server\'s own library page', async () => {
  const p = await (await browser.newContext({ viewport: { width: 1280, height: 860 } })).newPage();
  await p.goto(lib.url + '/#library');
  await p.waitForSelector('#zim-card:visible', { timeout: 30000 });
  assert.match(await p.textContent('#zim-card'), /Browse the encyclopedias.*\(1\)/);
  await p.click('#zim-card');
  await p.waitForURL(/\/kiwix\/$/);
  // The archive server's library lists the demo archive by its title.
  await p.waitForSelector('text=Fernhold Demo Wikipedia', { timeout: 15000 });
  await p.screenshot({ path: path.join(SHOTS, 'desktop-encyclopedias.png') });
  await p.context().close();
});

test('recent questions across visits, copying an answer, no AI, and the books filter', async () => {
  const ctx = await browser.newContext({ viewport: { width: 390, height: 844 } });
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write']);
  let p = await ctx.newPage();
  await p.goto(lib.url + '/#ask');
  await p.waitForSelector('#statusbar .pill', { state: 'attached' });
  assert.ok(!(await p.isVisible('#recent')));
  // The AI is off here: the keyword answer is the best passage, with its sources.
  await p.uncheck('#ai-on');
  await p.fill('#question', 'how long should I boil water?');
  await p.press('#question', 'Enter');
  await p.waitForSelector('.answer .sources li');
  await p.fill('#question', 'How do I say SOS in morse code?');
  await p.press('#question', 'Enter');
  await p.waitForSelector('.answer .morse');

  // Copy the keyword answer (the second box): question, text, numbered sources with their addresses.
  await p.click('.answer >> nth=1 >> button.copy');
  await p.waitForSelector('.answer >> nth=1 >> button.copy:text("Copied")');
  const copied = await p.evaluate(() => navigator.clipboard.readText());
  assert.match(copied, /^how long should I boil water\?\n\n/);
  assert.match(copied, /\nSources:\n1\. Safe Drinking Water · Boiling \(Guides\) — http:\/\/127\.0\.0\.1:\d+\/lib\/Guides\/water\.html#boiling\n/);

  // A new visit (the tab closed): the answers are gone, the recent questions stay, newest first.
  await p.close();
  p = await ctx.newPage();
  await p.goto(lib.url + '/#ask');
  await p.waitForSelector('#recent:visible');
  assert.strictEqual(await p.$$eval('#answers .answer', a => a.length), 0);
  await p.click('#recent summary');
  assert.deepStrictEqual(await p.$$eval('#recent-list button', b => b.map(x => x.textContent)),
    ['How do I say SOS in morse code?', 'how long should I boil water?']);
  await p.screenshot({ path: path.join(SHOTS, 'phone-recent.png') });
  await p.click('#recent-list button:text("How do I say SOS in morse code?")');
  await p.waitForSelector('.answer .morse');
  assert.strictEqual(await p.$$eval('#recent-list button', b => b.length), 2, 'asking again does not repeat it');
  await p.click('#recent-clear');
  assert.ok(!(await p.isVisible('#recent')));
  assert.strictEqual(await p.evaluate(() => localStorage.getItem('ka-recent')), '[]');

  // The books filter.
  await p.goto(lib.url + '/#library');
  await p.waitForSelector('#books li');
  await p.fill('#books-filter', 'safety HANDBOOK');
  assert.strictEqual(await p.$$eval('#books li:not([hidden])', l => l.length), 1);
  await p.fill('#books-filter', 'bicycle');
  assert.strictEqual(await p.$$eval('#books li:not([hidden])', l => l.length), 0);
  assert.ok(await p.isVisible('#books-none'));
  await p.fill('#books-filter', '');
  assert.ok(!(await p.isVisible('#books-none')));
  await ctx.close();
});

test('sharing that cannot start says why on the sharing page', async () => {
  // Every port sharing may use is taken by someone else.
  const net = require('node:net');
  const taken = [];
  for (let port = lib.port + 1; port <= lib.port + 59; port++) {
    const s = net.createServer();
    if (await new Promise(ok => { s.once('error', () => ok(false)); s.listen(port, '0.0.0.0', () => ok(true)); })) taken.push(s);
  }
  try {
    const p = await (await browser.newContext({ viewport: { width: 1280, height: 860 } })).newPage();
    await p.goto(lib.url + '/#sharing');
    await p.waitForSelector('#sharing-page [data-share="1"]');
    await p.click('#sharing-page [data-share="1"]');
    await p.waitForSelector('#sharing-page .warn:text("No free network port to share on.")');
    await p.context().close();
  } finally {
    for (const s of taken) s.close();
  }
});
