// The web app as a person uses it: Debian's chromium, driven by
// playwright-core, against the real fernhold program on the demo library
// with the stand-in model server writing a canned answer.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const harness = require('./harness');

const { TOP, SHOTS } = harness;
const ANSWER = 'Boil clear water at a rolling boil for one minute [1]. Above 2,000 metres boil it for three minutes [2].\n' +
  '- Let cloudy water settle and filter it first [2].\n- Store it covered [1].';

// A drive of its own: the demo library's files, model files for two AI
// sizes, and map downloads offered from servers that are not there.
function makeDrive() {
  const root = harness.makeDrive(['Guides', 'Books', 'index']);
  fs.mkdirSync(path.join(root, 'AI-Offline/models'), { recursive: true });
  for (const m of ['Llama-3.2-3B-Instruct-Q4_K_M.gguf', 'Qwen2.5-1.5B-Instruct-Q4_K_M.gguf'])
    fs.writeFileSync(path.join(root, 'AI-Offline/models', m), '');
  fs.mkdirSync(path.join(root, 'Map/data'), { recursive: true });
  fs.writeFileSync(path.join(root, 'Map/data/index.json'), JSON.stringify({
    name: 'Demo valley', bbox: [11.26, 46.02, 11.27, 46.03],
    wide: { label: 'The wider valley', bbox: [11, 45.8, 11.6, 46.3], streets: 'http://127.0.0.1:9/streets-{date}.pmtiles', mb: 1024 },
    satellite: { file: 'valley.pmtiles', maxzoom: 13, online: 'http://127.0.0.1:9/{z}/{x}/{y}.jpg', online_maxzoom: 16, detail_mb: 307 },
  }));
  return root;
}

let library, port, browser, root;

test.before(async () => {
  root = makeDrive();
  library = await harness.startLibrary(root, ['-llama-server', path.join(TOP, 'tests/peers/fake-llama-server')],
    { FAKE_LLAMA_TEXT: ANSWER, FAKE_LLAMA_PIECE_MS: '60', FAKE_LLAMA_TPS: '12' }, 'AI ready:');
  port = library.port;
  browser = await harness.launch();
});

test.after(async () => {
  if (browser) await browser.close();
  if (library) library.child.kill('SIGTERM');
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

async function page(width, height) {
  const ctx = await browser.newContext({ viewport: { width, height } });
  const p = await ctx.newPage();
  await p.goto('http://127.0.0.1:' + port + '/');
  await p.waitForSelector('#statusbar .pill.good', { state: 'attached' });  // drive mode, with the status bar
  return p;
}

test('asking a question: numbered sources, a streamed answer with citations, and a reload', async () => {
  const p = await page(1280, 860);
  assert.strictEqual(await p.textContent('#chip'), 'On this drive');
  await p.screenshot({ path: path.join(SHOTS, 'desktop-home.png') });
  await p.click('nav.side [data-go=ask]');
  await p.fill('#question', 'how long should I boil water to make it safe?');
  await p.press('#question', 'Enter');
  await p.waitForSelector('.answer .sources li');
  const sources = await p.$$eval('.answer .sources li', els => els.map(e => e.id));
  assert.ok(sources.length >= 2, JSON.stringify(sources));
  assert.strictEqual(sources[0], 'src1-1');
  // While the AI writes, the best match is already there.
  await p.waitForSelector('.answer-text .best', { timeout: 5000 }).catch(() => {});
  await p.waitForFunction(() => /Answered in \d+ seconds from \d+ sources\./.test(document.querySelector('.answer .status').textContent), null, { timeout: 30000 });
  const status = await p.textContent('.answer .status');
  assert.match(status, /It read about 90 words a second and wrote about 9\.0\. Check the sources before relying on it\./);
  // Two sections of one guide are told apart, and no snippet repeats its heading.
  const titles = await p.$$eval('.answer .sources li', els => els.map(e => e.querySelector('a').textContent + ' | ' + e.querySelector('small').textContent));
  assert.ok(titles.includes('Safe Drinking Water · Boiling | Guides'), JSON.stringify(titles));
  assert.strictEqual(new Set(titles).size, titles.length, JSON.stringify(titles));
  assert.ok(!(await p.$$eval('.answer .sources li p', els => els.some(e => /^(\S+) \1\b/i.test(e.textContent)))));
  const cites = await p.$$eval('.answer-text a.cite', els => els.map(e => e.getAttribute('href')));
  assert.deepStrictEqual(cites, ['#src1-1', '#src1-2', '#src1-2', '#src1-1']);
  assert.strictEqual(await p.$$eval('.answer-text ul li', els => els.length), 2);
  await p.click('.answer-text a.cite >> nth=1');
  await p.waitForFunction(() => { const r = document.getElementById('src1-2').getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; });
  await p.screenshot({ path: path.join(SHOTS, 'desktop-ask.png') });

  await p.reload();
  await p.waitForSelector('#statusbar .pill.good', { state: 'attached' });
  await p.click('nav.side [data-go=ask]');
  assert.strictEqual(await p.$$eval('#answers .answer', els => els.length), 1);
  assert.match(await p.textContent('.answer .status'), /Answered in/);
  await p.context().close();
});

test('Stop, a Morse question, and the phone layout', async () => {
  const p = await page(390, 844);
  assert.ok(await p.isVisible('nav.tabs'));
  assert.ok(!(await p.isVisible('nav.side')));
  await p.screenshot({ path: path.join(SHOTS, 'phone-home.png') });
  // One compact header line: the pills fold into a summary that opens on a tap.
  assert.ok((await p.locator('header').boundingBox()).height <= 60, 'header height');
  assert.ok(!(await p.isVisible('#statusbar')));
  assert.strictEqual(await p.$$eval('#status-summary .dot', ds => ds.length), 3);
  await p.click('#status-summary');
  assert.ok(await p.isVisible('#statusbar .pill.good'));
  assert.strictEqual(await p.getAttribute('#status-summary', 'aria-expanded'), 'true');
  await p.screenshot({ path: path.join(SHOTS, 'phone-status-open.png') });
  await p.click('#status-summary');
  assert.ok(!(await p.isVisible('#statusbar')));
  await p.click('nav.tabs [data-go=ask]');
  await p.fill('#question', 'How do I say SOS in morse code?');
  await p.press('#question', 'Enter');
  await p.waitForSelector('.answer .morse');
  assert.strictEqual(await p.textContent('.answer .morse'), '... --- ...');
  assert.strictEqual(await p.textContent('.answer .status'), 'Answered from the standard Morse code table (no AI needed).');

  await p.fill('#question', 'what should be in an emergency kit?');
  await p.press('#question', 'Enter');
  await p.waitForSelector('.answer .status .stop');
  await p.click('.answer .status .stop');
  await p.waitForFunction(() => document.querySelector('.answer .status').textContent.startsWith('Stopped.'));
  assert.ok(await p.isVisible('.answer .status button.again'));
  await p.screenshot({ path: path.join(SHOTS, 'phone-ask.png'), fullPage: true });

  // After a reload (as when coming back from a source), Try again still asks.
  await p.reload();
  await p.waitForSelector('.answer .status button.again');
  const before = await p.$$eval('.answer', as => as.length);
  await p.click('.answer .status button.again');
  await p.waitForFunction(() => ![...document.querySelectorAll('.answer .status')].some(s => s.textContent.startsWith('Stopped.')));
  assert.strictEqual(await p.$$eval('.answer', as => as.length), before);
  assert.ok((await p.$$eval('.answer', as => as.map(a => a.dataset.question))).includes('what should be in an emergency kit?'));
  await p.context().close();
});

test('dropped connections, a looping AI, and an answer cut off by a reload', async () => {
  const p = await page(1280, 860);
  await p.click('nav.side [data-go=ask]');
  // Every status line shown, in order.
  await p.evaluate(() => {
    window.seen = [];
    new MutationObserver(() => { const s = document.querySelector('.answer .status'); if (s) window.seen.push(s.textContent); })
      .observe(document.getElementById('answers'), { subtree: true, childList: true, characterData: true });
  });
  await p.fill('#question', 'drop-once: how long do I boil water?');
  await p.press('#question', 'Enter');
  await p.waitForFunction(() => /Answered in/.test(document.querySelector('.answer .status').textContent), null, { timeout: 30000 });
  const seen = await p.evaluate(() => window.seen);
  assert.ok(seen.some(t => t.includes('The connection to the AI dropped. Picking up again…')), JSON.stringify(seen));
  assert.match(await p.textContent('.answer .answer-text'), /Store it covered \[1\]\.$/);

  await p.fill('#question', 'loop-forever: boil water');
  await p.press('#question', 'Enter');
  await p.waitForFunction(() => /repeating/.test(document.querySelector('.answer .status').textContent), null, { timeout: 30000 });
  assert.strictEqual(await p.textContent('.answer .status'), 'Stopped: the AI started repeating itself. Check the sources below. Try again');
  assert.strictEqual(await p.textContent('.answer .answer-text'), 'Boil it first. Then boil the water again and again until it is safe to drink.');

  await p.fill('#question', 'how do I store water?');
  await p.press('#question', 'Enter');
  await p.waitForFunction(() => /Writing/.test(document.querySelector('.answer .status').textContent), null, { timeout: 30000 });
  await p.waitForTimeout(1700);  // the list is saved at most every 1.5 seconds while writing
  await p.reload();
  await p.waitForSelector('#statusbar .pill.good', { state: 'attached' });
  await p.click('nav.side [data-go=ask]');
  assert.strictEqual(await p.$$eval('#answers .answer', els => els.length), 3);
  assert.match(await p.textContent('.answer .status'), /^⚠️ This answer was cut off: the phone ran short of memory and restarted the page\. Try again$/);
  await p.click('.answer .status button.again');
  await p.waitForFunction(() => /Answered in/.test(document.querySelector('.answer .status').textContent), null, { timeout: 30000 });
  assert.strictEqual(await p.$$eval('#answers .answer', els => els.length), 3);
  await p.context().close();
});

test('the map download cards: the offers, a download that cannot reach the internet', async () => {
  const p = await page(1280, 860);
  await p.goto('http://127.0.0.1:' + port + '/#setup');
  await p.waitForSelector('#wide-card button[data-do=start]');
  assert.match(await p.textContent('#wide-card'), /The wider valley/);
  assert.match(await p.textContent('#wide-card'), /About 1\.0 GB/);
  assert.match(await p.textContent('#sat-card'), /Demo valley/);
  assert.match(await p.textContent('#sat-card'), /About 0\.3 GB/);
  await p.click('#wide-card button[data-do=start]');
  await p.waitForSelector('#wide-card .warn', { timeout: 30000 });
  assert.strictEqual(await p.textContent('#wide-card .warn'), 'It stopped: could not reach the world map: is this computer on the internet?. ' +
    'Check the internet connection and that the drive can be written to, then press Download again: it carries on from where it stopped.');
  await p.screenshot({ path: path.join(SHOTS, 'desktop-downloads.png'), fullPage: true });
  await p.context().close();
});

test('hidden cards stay hidden, the theme follows the device, and a new screen opens at its top', async () => {
  // A library without photos (its request missing): the card is hidden, and stays so.
  const p = await page(390, 844);
  await p.route('**/api/photos/drives', r => r.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found' }));
  await p.goto('http://127.0.0.1:' + port + '/#kit');
  await p.reload();
  await p.waitForSelector('#screen-kit:not([hidden])');
  await p.waitForFunction(() => document.querySelector('#photos-card').hidden);
  assert.strictEqual(await p.isVisible('#photos-card'), false);

  // A new screen opens at its top, however far down the last one was.
  await p.goto('http://127.0.0.1:' + port + '/#more');
  await p.waitForSelector('#screen-more:not([hidden])');
  await p.evaluate(() => { document.body.style.minHeight = '3000px'; window.scrollTo(0, 1200); });
  assert.ok(await p.evaluate(() => window.scrollY) > 0);
  await p.click('#screen-more [data-go=help]');
  await p.waitForSelector('#screen-help:not([hidden])');
  assert.strictEqual(await p.evaluate(() => window.scrollY), 0);
  await p.context().close();

  // No stored theme on a light-preferring device: light, with Auto lit.
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 }, colorScheme: 'light' });
  const q = await ctx.newPage();
  await q.goto('http://127.0.0.1:' + port + '/#more');
  await q.waitForSelector('[data-theme-choice=auto]');
  assert.strictEqual(await q.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.deepStrictEqual(await q.$$eval('[data-theme-choice].on', bs => bs.map(b => b.dataset.themeChoice)), ['auto']);
  await q.screenshot({ path: path.join(SHOTS, 'desktop-more-light.png'), fullPage: true });
  await ctx.close();
});

test('one tab is lit for each screen, and Guides and Books reach each other on a phone', async () => {
  const lit = (p, nav) => p.$$eval(nav + ' [data-go].on', bs => bs.map(b => b.textContent));
  const visit = async (p, control, screen) => { await p.click(control); await p.waitForSelector('#screen-' + screen + ':not([hidden])'); };
  const d = await page(1280, 860);
  await visit(d, 'nav.side [data-go=library]', 'library');
  assert.deepStrictEqual(await lit(d, 'nav.side'), ['Books']);
  await visit(d, 'nav.side [data-go=tools]', 'tools');
  assert.deepStrictEqual(await lit(d, 'nav.side'), ['Guides']);
  assert.strictEqual(await d.isVisible('#screen-tools .switch'), false);
  await d.goto('http://127.0.0.1:' + port + '/#ai');
  await d.waitForSelector('#ai-page .tier');
  assert.deepStrictEqual(await lit(d, 'nav.side'), ['Offline & downloads']);
  await d.context().close();

  const p = await page(390, 844);
  await visit(p, 'nav.tabs [data-go=library]', 'library');
  assert.deepStrictEqual(await lit(p, 'nav.tabs'), ['Library']);
  await visit(p, '#screen-library .switch [data-go=tools]', 'tools');
  assert.deepStrictEqual(await lit(p, 'nav.tabs'), ['Library']);
  await p.screenshot({ path: path.join(SHOTS, 'phone-guides.png') });
  await visit(p, '#screen-tools .switch [data-go=library]', 'library');
  await p.context().close();
});

test('the on-screen keyboard fits a phone, types, and its Enter asks', async () => {
  const ctx = await browser.newContext({ viewport: { width: 390, height: 844 } });
  const p = await ctx.newPage();
  await p.goto('http://127.0.0.1:' + port + '/?touch=1#ask');
  await p.waitForSelector('#question');
  await p.fill('#question', 'How do I say SOS in morse code');
  await p.focus('#question');
  await p.waitForSelector('#keyboard:not([hidden])');
  const widest = await p.$$eval('#keyboard button', bs => Math.max(...bs.map(b => b.getBoundingClientRect().right)));
  assert.ok(widest <= 390, 'a key is cut off at ' + widest);
  await p.click('#keyboard [data-k=shift]');
  await p.click('#keyboard [data-k="1"]');
  await p.click('#keyboard [data-k=back]');
  await p.click('#keyboard [data-k=space]');
  assert.ok(await p.isVisible('#keyboard'));
  await p.screenshot({ path: path.join(SHOTS, 'phone-keyboard.png') });
  await p.click('#keyboard [data-k=enter]');
  await p.waitForSelector('.answer .morse');
  assert.strictEqual(await p.textContent('.answer .morse'), '... --- ...');
  await ctx.close();
});

test('a source tapped while the answer is written opens beside it', async () => {
  const p = await page(1280, 860);
  await p.click('nav.side [data-go=ask]');
  await p.fill('#question', 'how do I store rice?');
  await p.press('#question', 'Enter');
  await p.waitForSelector('.answer .sources li a[href]');
  assert.ok(await p.isVisible('.answer .status .stop'), 'the answer is still being written: ' + await p.textContent('.answer .status'));
  const opened = p.context().waitForEvent('page');
  await p.click('.answer .sources li a[href] >> nth=0');
  await opened;  // a tab of its own (a book may open as a download there)
  assert.strictEqual(new URL(p.url()).pathname, '/', p.url());
  assert.ok(await p.isVisible('.answer .status'), 'the answer is still there');
  await p.context().close();
});

test('the welcome screen once for the website edition, and shelves stay as they were left', async () => {
  // Without the program's status the page runs as the website edition.
  const ctx = await browser.newContext({ viewport: { width: 390, height: 844 } });
  await ctx.route('**/api/status', r => r.abort());
  const p = await ctx.newPage();
  await p.goto('http://127.0.0.1:' + port + '/');
  await p.waitForSelector('#screen-welcome:not([hidden])');
  await p.screenshot({ path: path.join(SHOTS, 'phone-welcome.png') });
  await p.click('#screen-welcome [data-go=home]');
  await p.waitForSelector('#screen-home:not([hidden])');
  await p.goto('http://127.0.0.1:' + port + '/');
  await p.waitForSelector('#screen-home:not([hidden])');
  assert.ok(!(await p.isVisible('#screen-welcome')), 'seen once is enough');
  await ctx.close();

  const d = await page(1280, 860);
  await d.click('nav.side [data-go=tools]');
  await d.waitForSelector('#shelf-guides li');
  await d.click('#screen-tools summary');
  assert.strictEqual(await d.$eval('#shelf-guides', s => s.closest('details').open), false);
  // Kept when the toggle is told (a task after the click), before the reload.
  await d.waitForFunction(() => JSON.parse(localStorage.getItem('ka-open') || '{}').guides === false);
  await d.reload();
  await d.waitForSelector('.pill.good');
  assert.strictEqual(await d.$eval('#shelf-guides', s => s.closest('details').open), false, 'the closed shelf stays closed');
  await d.context().close();
});

test('a guide, a source and a book open from the library drive', async () => {
  const p = await page(1280, 860);
  await p.click('nav.side [data-go=tools]');
  await p.click('#shelf-guides a:text("Safe Drinking Water")');
  await p.waitForURL(/\/lib\/Guides\/water\.html$/);
  assert.strictEqual(await p.textContent('h1'), 'Safe Drinking Water');
  await p.goBack();
  await p.click('nav.side [data-go=ask]');
  await p.fill('#question', 'how long should I boil water?');
  await p.press('#question', 'Enter');
  await p.waitForFunction(() => /Answered in/.test(document.querySelector('.answer .status').textContent), null, { timeout: 30000 });
  const source = p.locator('.answer .sources li a[href^="/lib/"]').first();
  const href = await source.getAttribute('href');
  await source.click();
  await p.waitForURL(u => decodeURIComponent(u.pathname) === decodeURIComponent(href.split('#')[0]));
  assert.ok((await p.textContent('body')).length > 100);
  await p.goto('http://127.0.0.1:' + port + '/#library');
  const [book] = await Promise.all([p.waitForResponse(r => r.url().includes('/lib/Books/')), p.click('#books a[href$=".pdf"]')]);
  assert.strictEqual(book.status(), 200);
  assert.match(book.headers()['content-type'], /application\/pdf/);
  await p.context().close();
});

test('Back from a deep link leads home', async () => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const p = await ctx.newPage();
  await p.goto('http://127.0.0.1:' + port + '/#ai');  // opened as a link, not reached from within
  await p.waitForSelector('#ai-page .tier');
  await p.evaluate(() => history.back());
  await p.waitForSelector('#screen-home:not([hidden])', { timeout: 5000 });
  assert.strictEqual(await p.textContent('#title'), 'Home');
  await p.context().close();
});

test('the status bar says when the library stops answering, and recovers', async () => {
  const p = await page(1280, 860);
  await p.route('**/api/status', r => r.abort());
  await p.waitForFunction(() => /Library not reachable/.test(document.querySelector('#statusbar').textContent), null, { timeout: 15000 });
  await p.screenshot({ path: path.join(SHOTS, 'desktop-unreachable.png') });
  await p.unroute('**/api/status');
  await p.waitForFunction(() => /Documents/.test(document.querySelector('#statusbar').textContent), null, { timeout: 15000 });
  await p.context().close();
});

test('the Offline AI page changes the AI, and the status page', async () => {
  for (const [w, h, name] of [[1280, 860, 'desktop'], [390, 844, 'phone']]) {
    const p = await page(w, h);
    await p.goto('http://127.0.0.1:' + port + '/#ai');
    await p.waitForSelector('#ai-page .tier');
    assert.match(await p.textContent('#ai-page .running'), /^Running now: /);
    await p.screenshot({ path: path.join(SHOTS, name + '-ai.png'), fullPage: true });
    await p.goto('http://127.0.0.1:' + port + '/#status');
    await p.waitForSelector('#system-status table');
    // Not a Pi here: what the computer tells, under a title that fits on one line.
    assert.strictEqual(await p.textContent('#title'), 'System status');
    assert.ok(await p.$eval('#title', t => t.scrollWidth <= t.clientWidth), 'the title is not cut');
    assert.match(await p.textContent('#system-status'), /not a Raspberry Pi.*Free memory\d+ MB.*AIStandard.*Last answer/s);
    await p.screenshot({ path: path.join(SHOTS, name + '-status.png'), fullPage: true });
    await p.context().close();
  }
  const p = await page(1280, 860);
  // The mesh screen without a radio: it says so, and sending is off.
  await p.goto('http://127.0.0.1:' + port + '/#mesh');
  await p.waitForFunction(() => /No mesh radio found/.test(document.querySelector('#mesh-state').textContent));
  assert.ok(await p.isDisabled('#mesh-text'));
  assert.strictEqual(await p.textContent('#mesh-messages'), 'No messages yet.');
  await p.goto('http://127.0.0.1:' + port + '/#ai');
  await p.waitForSelector('#ai-page input[value=quick]');
  await p.check('#ai-page input[value=quick]');
  await p.waitForFunction(() => /Running now: Quick — ready/.test(document.querySelector('#ai-page .running').textContent), null, { timeout: 30000 });
  const s = await (await fetch('http://127.0.0.1:' + port + '/api/settings')).json();
  assert.strictEqual(s.tier, 'quick');
  assert.strictEqual(s.mode, 'quick');

  // A choice that cannot be saved is not taken, and the page says why.
  const settingsFile = path.join(root, 'Fernhold/bin/settings.json');
  const kept = fs.readFileSync(settingsFile);
  fs.rmSync(settingsFile);
  fs.symlinkSync(path.join(root, 'no-such-folder/settings.json'), settingsFile);
  try {
    await p.check('#ai-page input[value=standard]');
    await p.waitForSelector('#ai-page .problem');
    assert.match(await p.textContent('#ai-page .problem'), /settings file could not be saved .*so the AI choice was not changed\./);
    await p.waitForFunction(() => document.querySelector('#ai-page input[value=quick]').checked);
    await p.screenshot({ path: path.join(SHOTS, 'desktop-ai-not-saved.png'), fullPage: true });
  } finally {
    fs.rmSync(settingsFile);
    fs.writeFileSync(settingsFile, kept);
  }
  await p.context().close();
});
