// The question screen's answer logic, loaded from the app itself.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const app = require('../../assets/ui/app.js');

test('question words', () => {
  assert.deepStrictEqual(app.qwords('Boiling, boiled & BOILS: a 2nd cut'), ['boil', 'boil', 'boil', '2nd', 'cut']);
  // Words the browser keeps although the library's index drops them.
  assert.deepStrictEqual(app.qwords('between him and her, one or two'), ['between', 'him', 'her', 'one', 'two']);
  assert.strictEqual(app.BROWSER_STOP.size, 126);
  assert.ok(app.isQuantity('How much bleach per litre?'));
  assert.ok(app.isQuantity('what dose for a child'));
  assert.ok(!app.isQuantity('how do I boil water'));
});

test('archive share and choosing sources', () => {
  const all = { g: true, b: true, w: true };
  const cases = [
    [6, all, 2], [4, all, 1], [8, all, 3], [4, { g: false, b: false, w: true }, 4],
    [6, { g: true, b: false, w: false }, 0], [6, { g: false, b: true, w: true }, 2],
  ];
  for (const [n, ticks, want] of cases) assert.strictEqual(app.archiveShare(n, ticks), want, JSON.stringify([n, ticks]));
  const library = [1, 2, 3, 4, 5, 6].map(i => ({ kind: 'doc', title: 'Guide ' + i, text: 'water' }));
  const on = { kind: 'zim', title: 'Water purification', text: 'Boiling water kills germs' };
  const off = { kind: 'zim', title: 'Water polo', text: 'A sport played in a pool' };
  const q = 'how do I purify water by boiling';
  assert.deepStrictEqual(app.chooseSources(library, [on, off, on], q, 6, all).map(s => s.title),
    ['Guide 1', 'Guide 2', 'Guide 3', 'Guide 4', 'Water purification', 'Water purification']);
  assert.strictEqual(app.chooseSources(library, [off], q, 6, all).length, 6);
  assert.strictEqual(app.cleanTitle('🖼️  Pictures of knots'), 'Pictures of knots');
  assert.strictEqual(app.cleanTitle('(Old) advice & notes'), '(Old) advice & notes');
});

test('tidying a source text', () => {
  assert.strictEqual(app.tidy('Press hard (picture: a hand (left) on a wound) on it , then (see p. 12) wait (pp. 4-5) ; done 🖼️ .'),
    'Press hard on it, then wait; done.');
  assert.strictEqual(app.tidy('Keep (the kind with a lid) jars 📖'), 'Keep (the kind with a lid) jars 📖');
  assert.strictEqual(app.tidy('Text (📷 photo) here'), 'Text here');
});

test('reading window', () => {
  const words = n => Array.from({ length: n }, (_, i) => 'w' + i);
  assert.strictEqual(app.readingWindow('a short text', 5, new Set(), false), 'a short text');
  // The first best window (starting at a multiple of 3) ends on the hits...
  const text = [...words(40), 'Boil', 'water', ...words(40)].join(' ');
  assert.strictEqual(app.readingWindow(text, 10, app.qterms('boil water'), false), '… w33 w34 w35 w36 w37 w38 w39 Boil water w0 …');
  // ...and moves back to a sentence start up to 29 words before it.
  const sentence = [...words(20), 'Stop.', ...words(19), 'Boil', 'water', ...words(40)].join(' ');
  assert.strictEqual(app.readingWindow(sentence, 10, app.qterms('boil water'), false), '… w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 …');
  // The last window is always tried.
  assert.strictEqual(app.readingWindow([...words(12), 'boil'].join(' '), 10, app.qterms('boil'), false), '… w3 w4 w5 w6 w7 w8 w9 w10 w11 boil');
  // Quantity questions favour stretches with numbers.
  const filler = n => Array(n).fill('filler');
  const nums = [...filler(30), 'boil', ...filler(30), 'boil', '3', 'minutes', '2000', 'metres', ...filler(10)].join(' ');
  assert.ok(app.readingWindow(nums, 8, app.qterms('how long boil'), true).includes('3 minutes'));
});

test('shares of the word budget', () => {
  const s = [{ kind: 'doc', link: '/a' }, { kind: 'zim', link: '/b' }, { kind: 'doc', link: '/c' }];
  assert.deepStrictEqual(app.sourceShares(s, 120), [169, 113, 79]);
  const six = [0, 1, 2, 3, 4, 5].map(i => ({ kind: i === 5 ? 'zim' : 'doc', link: i === 4 ? '/g.html#pictures' : '/x' }));
  const shares = app.sourceShares(six, 220);
  assert.strictEqual(shares[4], 60);  // picture lists weigh nothing, but the floor is 60
  const block = app.sourceBlock(six.map((x, i) => Object.assign({ title: 'T' + i, where: 'W', text: 'boil water' }, x)), 'boil', { sources: 6, words: 220 });
  assert.ok(block.startsWith('[1] T0 (W)\nboil water\n\n[2] T1 (W)'), block);
  assert.ok(block.includes('[5] T4 (W)\n(a list of picture links)'));
  const body = app.chatBody('q?', [], { tier: 'quick' });
  assert.strictEqual(body.max_tokens, 400);
  assert.strictEqual(body.messages[1].content, 'Question: q?\n\nSources:\n\n(no matching sources)\n\nQuestion: q?');
  assert.ok(body.messages[0].content.startsWith('You are an offline survival and reference assistant for a household, possibly after normal services have broken down. Answer the question from the numbered sources.\n- Start'));
  assert.ok(body.messages[0].content.endsWith('- Keep it under about 200 words.'));
  assert.strictEqual(app.chatBody('q', [], { tier: 'standard' }).max_tokens, 700);
});

test('loop check', () => {
  const loop = 'Boil the water for one minute. Let it cool before you drink it. ';
  const text = 'First. ' + loop + loop + loop;
  const cut = app.loopCut(text);
  assert.ok(cut > 0);
  assert.strictEqual(text.slice(0, cut).trimEnd(), ('First. ' + loop).trimEnd());
  assert.strictEqual(app.loopCut('First. ' + loop + loop), -1);  // only one earlier copy
  assert.strictEqual(app.loopCut(loop), -1);
});

test('rendering answers', () => {
  const html = app.renderAnswer('# Steps\n- Boil **well** [1]\n- Cool [2][9]\n1. One\n2) Two\n<b>x</b>', 6, 3);
  assert.strictEqual(html, '<p>Steps</p><ul><li>Boil <b>well</b> <a class="cite" href="#src3-1" data-src="src3-1">[1]</a></li>' +
    '<li>Cool <a class="cite" href="#src3-2" data-src="src3-2">[2]</a>[9]</li></ul><ol><li>One</li><li>Two</li></ol>' +
    '<p>&lt;b&gt;x&lt;/b&gt;</p>');
});

test('morse questions', () => {
  const cases = [
    ['how do I say SOS in morse code?', 'SOS'],
    ['What is "help me" in Morse?', 'help me'],
    ["what's 'hi' in morse code", 'hi'],
    ['morse code for water', 'water'],
    ['spell my name, Ann in morse', 'Ann'],
    ['how does morse code work?', null],
    ['what is a very long sentence that will not fit at all in morse', null],
    ['translate ß in morse', null],
  ];
  for (const [q, want] of cases) assert.strictEqual(app.morseText(q), want, q);
  assert.strictEqual(app.morseCode('SOS'), '... --- ...');
  assert.strictEqual(app.morseCode('hi you'), '.... ..  /  -.-- --- ..-');
});

test('Pi warnings', () => {
  assert.strictEqual(app.piSlow({ throttled: 0 }), null);
  assert.strictEqual(app.piSlow({ throttled: -1 }), null);
  assert.strictEqual(app.piSlow({ throttled: 0x10001 }).title, 'Power too weak');
  assert.strictEqual(app.piSlow({ throttled: 0x80008 | 0x4 }).title, 'Too hot');
  assert.strictEqual(app.piSlow({ throttled: 0x6 | 0x10001 }).title, 'Power too weak');
  assert.strictEqual(app.piSlow({ throttled: 0x10000 }).title, 'Power dipped');
  assert.strictEqual(app.piSlow({ throttled: 0x80000 }).title, 'Got too hot');
  assert.notStrictEqual(app.piSlow({ throttled: 1, cairn: true }).text, app.piSlow({ throttled: 1 }).text);
  assert.strictEqual(app.slowWarning({ throttled: 0x10001 }), '');
  assert.strictEqual(app.slowWarning({ throttled: 0x4 | 0x8 }), '⚠️ This will be slow: the Pi is too hot. The sources below are ready to read now.');
  assert.strictEqual(app.slowWarning({ throttled: 0x2 }), '⚠️ This will be slow: the Pi is short of power. The sources below are ready to read now.');
});

test('sources of one document told apart, and snippets without their heading', () => {
  const cases = [
    // [link, title, snippet] -> [section, snippet]
    [['/lib/Guides/water.html#boiling', 'Safe Drinking Water', 'Boiling Boiling is the surest way.'], ['Boiling', 'Boiling is the surest way.']],
    [['/lib/Guides/water.html#cloudy', 'Safe Drinking Water', 'Cloudy water Let cloudy water settle.'], ['Cloudy water', 'Let cloudy water settle.']],
    [['/lib/Guides/power.html', 'Power Without the Grid', 'Power Without the Grid Small amounts go far.'], ['', 'Small amounts go far.']],
    // A sentence that merely starts with capitals is not taken for a heading.
    [['/lib/Guides/aid.html#bleeding', 'First Aid', 'The Red Cross says press hard.'], ['', 'The Red Cross says press hard.']],
    [['/lib/Guides/aid.html#bleeding', 'First Aid', '… blood soaks through, add a pad.'], ['', '… blood soaks through, add a pad.']],
    [['/lib/Books/H.pdf#page=3', 'Handbook', 'Fire safety Smoke alarms halve the risk.'], ['', 'Fire safety Smoke alarms halve the risk.']],
    [['/lib/Guides/x.html#storing-water', 'X', 'Storing water: keep it cool.'], ['', 'Storing water: keep it cool.']],
  ];
  for (const [[link, title, snippet], want] of cases) {
    const got = app.sourceLabel({ link, title, snippet });
    assert.deepStrictEqual([got.section, got.snippet], want, link + ' ' + snippet);
  }
  // The heading is read from the passage when the snippet starts inside it.
  const mid = app.sourceLabel({ link: '/lib/Guides/water.html#cloudy', title: 'Safe Drinking Water',
    text: 'Cloudy water Let cloudy water settle, then filter it.', snippet: '… then filter it.' });
  assert.deepStrictEqual(mid, { section: 'Cloudy water', snippet: '… then filter it.' });
});
