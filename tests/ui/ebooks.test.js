// The e-book reader in the browser, against the real program and the demo
// library's book: from the Books list to the contents page, chapters with
// their picture, the text size and "Continue where you left off" kept by the
// browser, on a computer, a phone and in the dark.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { SHOTS, makeDrive, startLibrary, launch } = require('./harness');

let lib, browser, root;
const BOOK = '/lib/Books/A%20Kitchen%20Garden%20in%20Four%20Seasons.epub';

test.before(async () => {
  root = makeDrive(['Guides', 'Books', 'index']);
  lib = await startLibrary(root, ['-llama-server', '/nonexistent'], {}, 'Open this in a web browser');
  browser = await launch();
});

test.after(async () => {
  if (browser) await browser.close();
  if (lib) lib.child.kill('SIGTERM');
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('a book opens from the Books list, reads chapter by chapter and remembers the place', async () => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const p = await ctx.newPage();
  await p.goto(lib.url + '/#library');
  await p.click('#books a:has-text("A Kitchen Garden in Four Seasons")');
  await p.waitForURL(lib.url + BOOK + '/');
  assert.strictEqual(await p.textContent('h1'), 'A Kitchen Garden in Four Seasons');
  assert.strictEqual(await p.textContent('p.by'), 'The Fernhold Household Library');
  assert.deepStrictEqual((await p.$$eval('ol.toc a', l => l.map(a => a.textContent))).slice(0, 4),
    ['A Kitchen Garden in Four Seasons', 'Before You Dig', 'Tools worth having', 'Spring']);
  assert.ok(!(await p.isVisible('#cont')), 'nothing to continue yet');
  await p.screenshot({ path: path.join(SHOTS, 'desktop-ebook-contents.png'), fullPage: true });

  await p.click('ol.toc a:has-text("Before You Dig")');
  await p.waitForSelector('.ka-bar[data-at]');
  assert.match(await p.textContent('.ka-bar .t'), /part 3 of 6/);
  // The book's own picture comes out of the archive.
  await p.waitForFunction(() => [...document.images].some(i => i.complete && i.naturalWidth === 600));
  // Bigger text, kept for every page of every book.
  await p.click('button[aria-label="Bigger text"]');
  await p.click('button[aria-label="Bigger text"]');
  assert.strictEqual(await p.evaluate(() => document.documentElement.style.fontSize), '120%');
  await p.screenshot({ path: path.join(SHOTS, 'desktop-ebook-chapter.png') });
  await p.click('.ka-bar >> text=Next ›');
  await p.waitForURL(/ch002\.xhtml$/);
  assert.match(await p.textContent('.ka-bar .t'), /part 4 of 6/);
  assert.strictEqual(await p.evaluate(() => document.documentElement.style.fontSize), '120%');
  for (let i = 0; i < 12; i++) await p.click('button[aria-label="Smaller text"]');
  assert.strictEqual(await p.evaluate(() => document.documentElement.style.fontSize), '80%', 'never below 0.8');

  // Back on the contents page, the last chapter read is offered.
  await p.click('.ka-bottom >> text=Contents');
  await p.waitForSelector('#cont:visible');
  assert.match(await p.getAttribute('#cont', 'href'), /EPUB\/text\/ch002\.xhtml$/);
  await p.click('#cont');
  await p.waitForURL(/ch002\.xhtml$/);
  // The last chapter has no Next; the bottom bar leads back.
  await p.goto(lib.url + BOOK + '/EPUB/text/ch004.xhtml');
  assert.strictEqual(await p.$$eval('.ka-bar a', l => l.filter(a => /Next/.test(a.textContent)).length), 0);
  await ctx.close();
});

test('on a phone the reading bar stays one row, and the dark scheme is readable', async () => {
  for (const scheme of ['light', 'dark']) {
    const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, colorScheme: scheme });
    const p = await ctx.newPage();
    await p.goto(lib.url + BOOK + '/EPUB/text/ch001.xhtml');
    await p.waitForSelector('.ka-bar[data-at]');
    const bar = await p.$eval('.ka-bar[data-at]', b => ({ h: b.getBoundingClientRect().height, w: b.scrollWidth }));
    assert.ok(bar.h < 60, 'one row: ' + bar.h);
    assert.ok(bar.w <= 390, 'fits the screen: ' + bar.w);
    assert.ok(!(await p.isVisible('.ka-bar[data-at] .t')), 'no title on a phone');
    const bg = await p.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.strictEqual(bg, scheme === 'dark' ? 'rgb(21, 19, 15)' : 'rgb(255, 253, 248)');
    await p.screenshot({ path: path.join(SHOTS, `phone-ebook-chapter-${scheme}.png`) });
    await ctx.close();
  }
});
