// The print button in the browser against the real program: on a guide, an
// archive article from the real kiwix-serve, an e-book chapter and the chat
// page; a section, the whole page, a selection, an answer, a book's words
// and a book page as pictures (with PDF.js from the drive, and without it
// through pdftoppm); the preview shown is the PNG the library made, and
// printing writes the ESC/POS stream to a printer that is an ordinary file.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { TOP, SHOTS, makeDrive, startLibrary, launch } = require('./harness');

let lib, bare, browser, root, printerFile;

test.before(async () => {
  root = makeDrive(['Guides', 'Books', 'index']);
  execFileSync(path.join(TOP, 'tools/make-demo-zim.sh'), [path.join(root, 'Encyclopedia/demo.zim')]);
  // PDF.js from npm, where a drive keeps it.
  fs.mkdirSync(path.join(root, 'pdfjs'));
  for (const f of ['pdf.min.mjs', 'pdf.worker.min.mjs'])
    fs.copyFileSync(path.join(__dirname, 'node_modules/pdfjs-dist/build', f), path.join(root, 'pdfjs', f));
  // A page with the kinds of content the button turns into blocks.
  fs.writeFileSync(path.join(root, 'Guides/rehydration.html'), `<!doctype html><html><head><title>Rehydration</title></head><body>
<div class="topnav"><a href="/">Library</a></div>
<div class="wrap"><h1>Oral rehydration 💧</h1>
<p>Mix the drink fresh. Give 5 ml every 2 minutes to a small child.<sup class="reference">[1]</sup></p>
<ol start="3"><li>Wash your hands<ul><li>with soap</li></ul></li><li>Boil the water</li></ol>
<p><input type="checkbox" checked> Salt <input type="checkbox"> Sugar</p>
<table><thead><tr><th>Age</th><th>Amount</th></tr></thead><tr><td>Under 2</td><td>50 ml</td></tr></table>
<p>See also <a href="/lib/Books/Home%20Safety%20Handbook.pdf#page=2">the handbook</a>.</p>
<blockquote>Keep giving the drink.</blockquote>
<h2>References</h2><p>A list of sources.</p>
<h2>After</h2><p>Watch for signs of dehydration ( ) .</p>
<nav>Skip me</nav><button>Skip me too</button></div></body></html>`);
  printerFile = path.join(root, 'printer.bin');
  lib = await startLibrary(root, ['-kiwix-serve', 'kiwix-serve', '-llama-server', '/nonexistent', '-printer', printerFile],
    {}, 'Open this in a web browser');
  browser = await launch();
});

test.after(async () => {
  if (browser) await browser.close();
  if (lib) lib.child.kill('SIGTERM');
  if (bare) bare.child.kill('SIGTERM');
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// Watches a page's preview requests: the jobs sent and the replies.
function watchJobs(p) {
  const seen = { jobs: [], replies: [], pictures: 0 };
  p.on('request', r => {
    if (r.url().endsWith('/api/print') && r.method() === 'POST') seen.jobs.push(JSON.parse(r.postData()));
    if (r.url().includes('/api/pagepicture')) seen.pictures++;
  });
  p.on('response', async r => {
    if (r.url().endsWith('/api/print') && r.request().method() === 'POST') { try { seen.replies.push(await r.json()); } catch (e) { /* page left */ } }
  });
  return seen;
}

// Waits for the preview of the latest change and returns its job and reply.
async function previewOf(p, seen) {
  await p.waitForSelector('.kp-root:not([data-busy]) .kp-preview img', { timeout: 60000 });
  const src = await p.getAttribute('.kp-preview img', 'src');
  let i = -1;
  for (let n = 0; n < 50 && (i = seen.replies.findIndex(v => v.png === src)) < 0; n++) await p.waitForTimeout(100);
  assert.ok(i >= 0, 'the preview shown is the PNG the library made');
  return { job: seen.jobs[i], reply: seen.replies[i] };
}

async function choose(p, seen, selector) {
  await p.click(selector);
  return previewOf(p, seen);
}

// The rows of the raster bands in an ESC/POS stream.
function rowsPrinted(bytes) {
  assert.deepStrictEqual([...bytes.subarray(0, 2)], [0x1b, 0x40]);
  let at = 2, rows = 0;
  while (bytes[at] === 0x1d && bytes[at + 1] === 0x76) {
    const n = bytes[at + 6] | (bytes[at + 7] << 8);
    assert.strictEqual(bytes[at + 4] | (bytes[at + 5] << 8), 48);
    rows += n;
    at += 8 + n * 48;
  }
  assert.deepStrictEqual([...bytes.subarray(at)], [0x1b, 0x4a, 0x60]);
  return rows;
}

test('a guide: this section, the whole page, a selection, and printing', async () => {
  const p = await (await browser.newContext({ viewport: { width: 1280, height: 860 } })).newPage();
  const seen = watchJobs(p);
  await p.goto(lib.url + '/lib/Guides/water.html');
  await p.waitForSelector('.kp-float');
  await p.evaluate(() => document.getElementById('boiling').scrollIntoView());
  await p.click('.kp-float');
  await p.waitForSelector('.kp-root');
  assert.ok(await p.isChecked('input[value=section]'));
  let { job, reply } = await previewOf(p, seen);
  assert.strictEqual(job.title, 'Safe Drinking Water');
  assert.deepStrictEqual(job.blocks[0], { t: 'h2', x: 'Boiling' });
  assert.ok(job.blocks.length === 2 && job.blocks[1].x.startsWith('Boiling is the surest way'), JSON.stringify(job.blocks));
  assert.match(await p.textContent('.kp-info'), /in \(\d+\.\d cm\) of paper, \d+\.\d% of a roll/);
  await p.screenshot({ path: path.join(SHOTS, 'desktop-print-section.png') });

  ({ job, reply } = await choose(p, seen, 'input[value=page]'));
  assert.strictEqual(job.title, '');
  assert.deepStrictEqual(job.blocks.filter(b => b.t === 'h2').map(b => b.x),
    ['Storing water', 'Boiling', 'Cloudy water', 'Disinfecting with bleach']);
  ({ job, reply } = await choose(p, seen, '.kp-sizes button[data-size=medium]'));
  assert.strictEqual(job.size, 'medium');

  // Printing sends the previewed picture to the printer file.
  const before = fs.existsSync(printerFile) ? fs.statSync(printerFile).size : 0;
  await p.click('.kp-go');
  await p.waitForSelector('.kp-msg.kp-good');
  assert.match(await p.textContent('.kp-msg'), /^Sent to the printer: /);
  const stream = fs.readFileSync(printerFile).subarray(before);
  assert.strictEqual(rowsPrinted(stream), reply.rows);
  await p.keyboard.press('Escape');
  assert.strictEqual(await p.$('.kp-root'), null);

  // A selection is offered, chosen, and printed alone.
  await p.evaluate(() => {
    const para = document.getElementById('cloudy').nextElementSibling;
    const r = document.createRange();
    r.selectNodeContents(para);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  });
  await p.click('.kp-float');
  await p.waitForSelector('.kp-root input[value=selection]');
  assert.ok(await p.isChecked('input[value=selection]'));
  ({ job } = await previewOf(p, seen));
  assert.strictEqual(job.blocks.length, 1);
  assert.match(job.blocks[0].x, /^Let cloudy water settle/);
  assert.strictEqual(job.title, 'Safe Drinking Water');
  assert.strictEqual(await p.evaluate(() => localStorage.getItem('ka-print-size')), 'medium');
  await p.context().close();
});

test('a whole page becomes blocks by the rules, and doses in small print are pointed out', async () => {
  const p = await (await browser.newContext({ viewport: { width: 1280, height: 860 } })).newPage();
  const seen = watchJobs(p);
  await p.goto(lib.url + '/lib/Guides/rehydration.html');
  await p.click('.topnav .kp-link');
  let { job } = await choose(p, seen, 'input[value=page]');
  if (await p.isChecked('input[name=kp-refs]')) ({ job } = await choose(p, seen, 'input[name=kp-refs]'));
  const blocks = job.blocks.map(b => Object.assign({}, b, b.data ? { data: 'png' } : {}));
  assert.deepStrictEqual(blocks, [
    { t: 'h1', x: 'Oral rehydration' },
    { t: 'p', x: 'Mix the drink fresh. Give 5 ml every 2 minutes to a small child.' },
    { t: 'li', x: '3. Wash your hands', d: 0 },
    { t: 'li', x: 'with soap', d: 1 },
    { t: 'li', x: '4. Boil the water', d: 0 },
    { t: 'p', x: '[x] Salt [ ] Sugar' },
    { t: 'row', cells: ['Age', 'Amount'], head: true },
    { t: 'row', cells: ['Under 2', '50 ml'], head: false },
    { t: 'q', x: 'Keep giving the drink.' },
    { t: 'h2', x: 'After' },
    { t: 'p', x: 'Watch for signs of dehydration.' },
  ]);
  // With references, the link and the references section stay.
  ({ job } = await choose(p, seen, 'input[name=kp-refs]'));
  assert.ok(job.blocks.some(b => b.x === 'See also the handbook.'));
  assert.ok(job.blocks.some(b => b.x === 'References'));
  // Small print with a dose in it: the warning quotes it.
  await choose(p, seen, '.kp-sizes button[data-size=tiny]');
  assert.match(await p.textContent('.kp-warn'), /amounts or doses, such as "Mix the drink fresh\. Give 5 ml.*". Check every number.*print Small or Medium for doses/);
  await choose(p, seen, '.kp-sizes button[data-size=small]');
  assert.ok(!/Small or Medium/.test(await p.textContent('.kp-warn')));
  assert.match(await p.textContent('.kp-warn'), /amounts or doses/);
  await p.screenshot({ path: path.join(SHOTS, 'desktop-print-doses.png') });
  await p.context().close();
});

test('an archive article and an e-book chapter have the button, and phones fit the panel', async () => {
  const ctx = await browser.newContext({ viewport: { width: 390, height: 844 } });
  const p = await ctx.newPage();
  const seen = watchJobs(p);
  await p.goto(lib.url + '/kiwix/demo/Water_purification.html');
  await p.waitForSelector('.kp-float', { timeout: 20000 });
  await p.click('.kp-float');
  let { job } = await choose(p, seen, 'input[value=page]');
  const text = job.blocks.map(b => b.x || '').join(' ');
  assert.match(text, /[Bb]oil/);
  assert.ok(!/welcome page|Fernhold Demo Wikipedia/.test(text), 'no archive toolbar: ' + text.slice(0, 200));
  await p.screenshot({ path: path.join(SHOTS, 'phone-print-article.png') });

  await p.goto(lib.url + '/lib/Books/A%20Kitchen%20Garden%20in%20Four%20Seasons.epub/EPUB/text/ch001.xhtml');
  await p.waitForSelector('.ka-bar .kp-bar');
  await p.click('.ka-bar .kp-bar');
  ({ job } = await choose(p, seen, 'input[value=page]'));
  assert.ok(job.blocks.some(b => b.t === 'img' && /^data:image\/png;base64,/.test(b.data)), 'the book\'s picture goes along');
  assert.ok(job.blocks.some(b => /Choose the sunniest spot/.test(b.x || '')));
  assert.ok(!job.blocks.some(b => /Previous|Next|Contents/.test(b.x || '')), 'not the reading bars');
  await p.screenshot({ path: path.join(SHOTS, 'phone-print-ebook.png') });
  await ctx.close();
});

test('the chat page: an answer, its book page as words and as pictures drawn by PDF.js', async () => {
  const p = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
  const seen = watchJobs(p);
  await p.goto(lib.url + '/#ask');
  await p.waitForSelector('#statusbar .pill', { state: 'attached' });
  await p.uncheck('#ai-on');
  await p.fill('#question', 'generator fumes headache');
  await p.press('#question', 'Enter');
  await p.waitForSelector('.answer .kp-answer');
  await p.click('.answer .kp-answer');
  await p.check('input[name=kp-refs]');
  let { job } = await choose(p, seen, 'input[name=kp-bookpages]');
  assert.strictEqual(job.title, 'generator fumes headache');
  const sources = job.blocks.findIndex(b => b.t === 'h3' && b.x === 'Sources');
  assert.ok(sources > 0 && /^1\. /.test(job.blocks[sources + 1].x), JSON.stringify(job.blocks));
  assert.ok(job.blocks.some(b => b.t === 'h3' && /^Home Safety Handbook, p\. \d$/.test(b.x)), 'the cited book page');
  await p.keyboard.press('Escape');

  // The source's own button prints the book page.
  await p.click('.answer .sources .kp-btn.kp-small');
  ({ job } = await previewOf(p, seen));
  assert.match(job.blocks[0].x, /^Home Safety Handbook, p\. \d$/);
  assert.match(job.blocks[1].x, /[Cc]arbon monoxide/);
  // Two pages, as pictures in two strips of two pieces: PDF.js draws them here.
  await p.fill('input[name=kp-to]', String(Number(await p.inputValue('input[name=kp-from]')) + 1));
  await p.check('input[value=pictures]');
  await p.selectOption('select[name=kp-cols]', '2');
  await p.selectOption('select[name=kp-rows]', '2');
  ({ job } = await previewOf(p, seen));
  const pieces = job.blocks.filter(b => b.t === 'img');
  assert.strictEqual(pieces.length, 8, JSON.stringify(job.blocks.map(b => b.x || b.t)));
  assert.ok(job.blocks.some(b => b.t === 'h4' && /^Page \d, piece B2$/.test(b.x)));
  assert.strictEqual(seen.pictures, 0, 'PDF.js drew the pages');
  await p.screenshot({ path: path.join(SHOTS, 'desktop-print-book-pictures.png') });
  await p.keyboard.press('Escape');

  // The Books list has a Print button for each book.
  await p.goto(lib.url + '/#library');
  await p.waitForSelector('#books .kp-btn');
  await p.context().close();
});

test('without PDF.js the library draws book pages, and without a printer the panel says so', async () => {
  const drive = makeDrive(['Books', 'index']);
  bare = await startLibrary(drive, ['-llama-server', '/nonexistent'], { LIBRARY_PRINTER: '' }, 'Open this in a web browser');
  const p = await (await browser.newContext({ viewport: { width: 390, height: 844 } })).newPage();
  const seen = watchJobs(p);
  await p.goto(bare.url + '/#library');
  await p.click('#books li:has-text("Home Safety Handbook") .kp-btn');
  await p.waitForSelector('.kp-root');
  await p.check('input[value=pictures]');
  await p.selectOption('select[name=kp-cols]', '1');
  await p.selectOption('select[name=kp-rows]', '2');
  const { job } = await previewOf(p, seen);
  assert.strictEqual(job.blocks.filter(b => b.t === 'img').length, 2);
  assert.ok(seen.pictures >= 2, 'pieces from /api/pagepicture');
  assert.ok(await p.isDisabled('.kp-go'));
  assert.match(await p.textContent('.kp-msg'), /No printer is connected\. Plug the printer's USB cable .* You can still save the picture\./);
  assert.strictEqual(await p.getAttribute('.kp-save', 'download'), 'print.png');
  // A page past the end of the book.
  await p.fill('input[name=kp-from]', '40');
  await p.fill('input[name=kp-to]', '40');
  await p.waitForFunction(() => /This book has only 4 pages\./.test(document.querySelector('.kp-warn').textContent), null, { timeout: 15000 });
  await p.screenshot({ path: path.join(SHOTS, 'phone-print-no-printer.png') });
  await p.context().close();
  fs.rmSync(drive, { recursive: true, force: true });
});
