/* Fernhold web app: the frame, its screens, and the question screen that
 * answers from the library. Plain script, no build step. The answer logic
 * near the top has no page dependencies, so node's test runner can load it. */
'use strict';

/* ------------------------------------------------------------------ */
/* Question words: lower-case, letters and digits, browser stop words, stems. */

const BROWSER_STOP = new Set(('a about after again all am an and any are as at be been before being both but by can could ' +
  'did do does doing down during each few for from had has have having how i if in into is it its just me more most my ' +
  'no nor not now of off on once only or other our out over own same she should so some such than that the their them ' +
  'then there these they this those through to too under until up very was we were what when where which while who why ' +
  'will with would you your also may might must shall get got use used using way ways thing things like make made tell ' +
  'know need want please much many').split(' '));

function stem(w) {
  if (w.length > 4 && w.endsWith('ies')) return w.slice(0, -3) + 'y';
  if (w.length > 5 && w.endsWith('ing')) return w.slice(0, -3);
  if (w.length > 4 && w.endsWith('ed')) return w.slice(0, -2);
  if (w.length > 3 && w.endsWith('s') && !w.endsWith('ss') && !w.endsWith('us')) return w.slice(0, -1);
  return w;
}

/* The question words of a text, in order (duplicates kept). */
function qwords(text) {
  const out = [];
  for (const w of String(text).toLowerCase().split(/[^\p{L}\p{N}]+/u)) {
    if (w.length >= 2 && !BROWSER_STOP.has(w)) out.push(stem(w));
  }
  return out;
}
function qterms(text) { return new Set(qwords(text)); }

const QUANTITY = /\b(how (much|many|long|far|often|big|deep|hot|cold|warm|high|low|fast|heavy|old|wide|thick)|what (size|temperature|temp|dose|dosage|amount|ratio|gauge|depth|distance|spacing))\b/i;
function isQuantity(q) { return QUANTITY.test(q); }

/* ------------------------------------------------------------------ */
/* Choosing sources. */

/* How many archive articles a question may take. */
function archiveShare(n, ticks) {
  if (!ticks.w) return 0;
  if (ticks.g || ticks.b) return Math.max(1, Math.round(n / 3));
  return n;
}

/* Archive articles that are on topic, at most share of them. */
function onTopic(articles, question, share) {
  const q = qterms(question);
  const need = Math.min(2, q.size);
  const kept = [];
  for (const a of articles) {
    if (kept.length >= share) break;
    const title = qterms(a.title || '');
    if (![...title].some(t => q.has(t))) continue;
    const all = qterms((a.title || '') + ' ' + (a.text || a.snippet || ''));
    let shared = 0;
    for (const t of q) if (all.has(t)) shared++;
    if (shared >= need) kept.push(a);
  }
  return kept;
}

/* The numbered sources: the library first, then the kept articles. */
function chooseSources(library, articles, question, n, ticks) {
  const kept = onTopic(articles, question, archiveShare(n, ticks));
  return library.slice(0, Math.max(0, n - kept.length)).concat(kept);
}

/* A title without a leading picture symbol and the like. */
function cleanTitle(t) { return String(t || '').replace(/^[^A-Za-z0-9_(&]+\s*/, ''); }

const BRACKETS = /\((?:[^()]|\([^()]*\))*\)/g;

/* A source's text, without picture descriptions, page references and the like. */
function tidy(text) {
  let t = String(text || '').replace(/\s*\(picture: (?:[^()]|\([^()]*\))*\)/g, '');
  for (let i = 0; i < 2; i++) {
    t = t.replace(BRACKETS, g => (/\bpp?\.\s*\d/.test(g) || /🖼️|🖼|📖|📷/u.test(g) || /\bsee\b/.test(g)) ? '' : g);
  }
  t = t.replace(/🖼️|🖼/gu, '');
  t = t.replace(/ +([.,;:])/g, '$1');
  return t.replace(/\s+/g, ' ').trim();
}

function sourceText(s) { return tidy([s.prev, s.text, s.more].filter(Boolean).join(' ')); }

/* The stretch of n words of text that covers most of the question. */
function readingWindow(text, n, Q, quantity) {
  const words = String(text).split(/\s+/).filter(Boolean);
  if (words.length <= n) return String(text);
  const term = words.map(w => { for (const t of qwords(w)) if (Q.has(t)) return t; return null; });
  const num = words.map(w => (quantity && /\d/.test(w)) ? 1 : 0);
  const pair = words.map((w, i) => (term[i] && term[i + 1] && term[i] !== term[i + 1]) ? 1 : 0);
  const score = start => {
    let hits = 0, nums = 0, pairs = 0;
    const distinct = new Set();
    for (let i = start; i < start + n; i++) {
      if (term[i]) { hits++; distinct.add(term[i]); }
      nums += num[i];
      if (i + 1 < start + n) pairs += pair[i];
    }
    return hits + 3 * distinct.size + 0.5 * Math.min(nums, 6) + 3 * Math.min(pairs, 2);
  };
  const last = words.length - n;
  let best = 0, bestScore = -1;
  const starts = [];
  for (let s = 0; s < last; s += 3) starts.push(s);
  starts.push(last);
  for (const s of starts) { const v = score(s); if (v > bestScore) { bestScore = v; best = s; } }
  for (let k = best; k > 0 && k >= best - 29; k--) {
    if (/[.!?:]$/.test(words[k - 1])) { best = k; break; }
  }
  return (best > 0 ? '… ' : '') + words.slice(best, best + n).join(' ') + (best + n < words.length ? ' …' : '');
}

/* Shares of the word budget per source, and the source block the AI reads. */
function sourceWeights(sources) {
  return sources.map((s, i) => (String(s.link || '').includes('#pictures')) ? 0 : i === 0 ? 3 : i === 1 ? 2 : s.kind === 'zim' ? 1 : 1.4);
}
function sourceShares(sources, wordsPerSource) {
  const budget = (wordsPerSource || 220) * sources.length;
  const w = sourceWeights(sources);
  const sum = w.reduce((a, b) => a + b, 0) || 1;
  return w.map(x => Math.max(60, Math.round(budget * x / sum)));
}
const OLD_ADVICE = '[WARNING: this part lists OLD advice from older books that is now known to be WRONG. Do not recommend it; say it is outdated if it comes up.] ';
function sourceBlock(sources, question, status) {
  let used = sources;
  if (status && status.sources > 0) used = sources.slice(0, status.sources);
  const shares = sourceShares(used, status && status.words);
  const weights = sourceWeights(used);
  const Q = qterms(question);
  const quantity = isQuantity(question);
  return used.map((s, i) => {
    const head = '[' + (i + 1) + '] ' + cleanTitle(s.title) + ' (' + (s.where || '') + ')\n';
    if (weights[i] === 0) return head + '(a list of picture links)';
    const win = readingWindow(sourceText(s), shares[i], Q, quantity);
    return head + (String(s.link || '').includes('#old-advice') ? OLD_ADVICE + win : win);
  }).join('\n\n');
}

const SYSTEM_MESSAGE = 'You are an offline survival and reference assistant for a household' + ', ' +
  'possibly after normal services have broken down.' + ' Answer the question from the numbered sources.\n' + [
  '- Start with the direct answer in one or two sentences, then give practical steps if they help.',
  '- Copy numbers, amounts, times, temperatures, doses and formulas exactly as the sources give them, with their units. Do not make up formulas or do your own calculations; if a source has a worked example, use it.',
  '- Cite the source right after each fact, like [1] or [2][4].',
  '- If the sources do not answer the question, say "The library does not cover this", then give your best general knowledge and put "(not from the library)" after it.',
  '- For medical, electrical, chemical or structural topics, include the key safety warnings.',
  '- Keep it under about 200 words.'].join('\n');

function chatBody(question, sources, status) {
  const block = sources.length ? sourceBlock(sources, question, status) : '(no matching sources)';
  const user = ['Question: ' + question, 'Sources:', block, 'Question: ' + question].join('\n\n');
  return {
    messages: [{ role: 'system', content: SYSTEM_MESSAGE }, { role: 'user', content: user }],
    stream: true, temperature: 0.2, max_tokens: (status && status.tier === 'quick') ? 400 : 700,
    cache_prompt: true, repeat_penalty: 1.1, dry_multiplier: 0.8, dry_base: 1.75, dry_allowed_length: 2,
  };
}

/* Where a looping answer should be cut, or -1. */
function loopCut(answer) {
  const n = 60;
  if (answer.length < 180) return -1;
  const tailStart = answer.length - n;
  const tail = answer.slice(tailStart);
  const seen = [];
  for (let p = answer.indexOf(tail); p !== -1 && p < tailStart; p = answer.indexOf(tail, p + 1)) seen.push(p);
  if (seen.length < 2) return -1;
  const [first, second] = seen;
  for (let i = Math.min(second, answer.length - 2); i > first; i--) {
    if (answer[i] === '.' && (answer[i + 1] === ' ' || answer[i + 1] === '\n')) return i + 1;
  }
  return second;
}

/* ------------------------------------------------------------------ */
/* Rendering an answer: lists, bold, and citations that link to sources. */

function escapeHTML(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}
function inline(s, nsources, id) {
  return s.replace(/\*\*(.+?)\*\*/g, '<b>$1</b>').replace(/\[(\d{1,2})\]/g, (m, d) => {
    const k = Number(d);
    return (k >= 1 && k <= nsources) ? '<a class="cite" href="#src' + id + '-' + k + '" data-src="src' + id + '-' + k + '">[' + k + ']</a>' : m;
  });
}
function renderAnswer(text, nsources, id) {
  const out = [];
  let list = null;
  const close = () => { if (list) { out.push('</' + list + '>'); list = null; } };
  for (const raw of escapeHTML(text).split('\n')) {
    const line = raw.trim();
    let m;
    if ((m = /^[-*•] (.*)$/.exec(line))) {
      if (list !== 'ul') { close(); out.push('<ul>'); list = 'ul'; }
      out.push('<li>' + inline(m[1], nsources, id) + '</li>');
    } else if ((m = /^\d+[.)] (.*)$/.exec(line))) {
      if (list !== 'ol') { close(); out.push('<ol>'); list = 'ol'; }
      out.push('<li>' + inline(m[1], nsources, id) + '</li>');
    } else {
      close();
      if (line) out.push('<p>' + inline(line.replace(/^#+\s*/, ''), nsources, id) + '</p>');
    }
  }
  close();
  return out.join('');
}

/* ------------------------------------------------------------------ */
/* Morse code questions, answered from the table. */

const MORSE = {
  a: '.-', b: '-...', c: '-.-.', d: '-..', e: '.', f: '..-.', g: '--.', h: '....', i: '..', j: '.---', k: '-.-',
  l: '.-..', m: '--', n: '-.', o: '---', p: '.--.', q: '--.-', r: '.-.', s: '...', t: '-', u: '..-', v: '...-',
  w: '.--', x: '-..-', y: '-.--', z: '--..', 0: '-----', 1: '.----', 2: '..---', 3: '...--', 4: '....-',
  5: '.....', 6: '-....', 7: '--...', 8: '---..', 9: '----.', '.': '.-.-.-', ',': '--..--', '?': '..--..',
  '/': '-..-.', '-': '-....-', "'": '.----.', '!': '-.-.--', '(': '-.--.', ')': '-.--.-', ':': '---...',
  '=': '-...-', '+': '.-.-.', '@': '.--.-.',
};
const QUESTION_WORDS = /^(how|what|why|when|where|which|who|is|are|can|do|does|should)\b/i;

/* The text a Morse question wants spelled, or null. */
function morseText(question) {
  const q = String(question).trim();
  if (!/\bmorse\b/i.test(q)) return null;
  const tries = [
    /(?:^|[^\p{L}\p{N}])["'“”‘’]([^"'“”‘’]{1,30})["'“”‘’]/u,
    /\b(?:say|spell|write|send|signal|tap|sign|translate|type|key|flash|is)\s+(.+?)\s+(?:in|into|using|with)\s+morse\b/i,
    /\bmorse(?:\s+code)?\s+(?:for|of)\s+(.+?)[?.!]*$/i,
    /^(?:(?:what is|what's)\s+)?(.+?)\s+in\s+morse(?:\s+code)?[?.!]*$/i,
  ];
  for (const re of tries) {
    const m = re.exec(q);
    if (!m) continue;
    let t = m[1].trim().replace(/^(the words|the word|the name|the letters|the letter|my name),?\s+/i, '').trim();
    if (!t || t.length > 30 || t.split(/\s+/).length > 4 || QUESTION_WORDS.test(t)) continue;
    if ([...t.toLowerCase()].every(c => c === ' ' || MORSE[c])) return t;
  }
  return null;
}
function morseCode(text) {
  return text.trim().toLowerCase().split(/\s+/).map(w => [...w].map(c => MORSE[c]).join(' ')).join('  /  ');
}

/* ------------------------------------------------------------------ */
/* Raspberry Pi warnings from the throttle bits. */

function piSlow(status) {
  const t = status && status.throttled;
  if (!(t > 0)) return null;
  const box = !!status.cairn;
  const powerAdvice = box ? 'Check the battery is charged and its wiring is firm.' : 'Use the official power supply and a short, thick cable.';
  const heatAdvice = box ? 'Open the lid a little and keep the box out of the sun.' : 'Give it more air, or add a fan or heatsink.';
  if (t & 0x6) {
    if ((t & 0x80008) && !(t & 0x10001)) return { title: 'Too hot', text: 'The Pi is slowing itself down to cool off. ' + heatAdvice };
    return { title: 'Power too weak', text: 'The Pi is slowing itself down because its power is too weak. ' + powerAdvice };
  }
  if (t & 0x1) return { title: 'Power too weak', text: 'The power supply cannot keep up right now. ' + powerAdvice };
  if (t & 0x10000) return { title: 'Power dipped', text: 'The power dipped since the Pi was switched on. ' + powerAdvice };
  return { title: 'Got too hot', text: 'The Pi got hot enough to slow down since it was switched on. ' + heatAdvice };
}
/* The warning shown while an answer is written on a slowed-down Pi, or "". */
function slowWarning(status) {
  const t = status && status.throttled;
  if (!(t > 0) || !(t & 0x6)) return '';
  const hot = (t & 0x80008) && !(t & 0x10001);
  return '⚠️ This will be slow: ' + (hot ? 'the Pi is too hot' : 'the Pi is short of power') + '. The sources below are ready to read now.';
}

/* How a source is told apart from others of the same document, and its
   snippet without the heading it starts with. Passages of a guide begin
   with their section's heading; the heading is the leading words before the
   next capitalised word, accepted only when the section's link names it. */
function sourceLabel(s) {
  const snippet = String(s.snippet || '').trim();
  const text = String(s.text || snippet).trim();
  const title = cleanTitle(s.title);
  const anchor = decodeURIComponent((String(s.link || '').split('#')[1] || '')).toLowerCase();
  const without = h => snippet.toLowerCase().startsWith(h.toLowerCase() + ' ') ? snippet.slice(h.length + 1) : snippet;
  if (title && text.toLowerCase().startsWith(title.toLowerCase() + ' ')) return { section: '', snippet: without(title) };
  if (!anchor || anchor.startsWith('page=') || text.startsWith('…')) return { section: '', snippet };
  const words = text.split(/\s+/);
  const first = anchor.split(/[-_\s]+/)[0];
  for (let k = 1; k < Math.min(words.length, 9); k++) {
    if (/[.!?:;,]$/.test(words[k - 1])) break;
    if (!/^\p{Lu}/u.test(words[k])) continue;
    const heading = words.slice(0, k).join(' ');
    if (first && heading.toLowerCase().split(' ').some(w => w.replace(/[^\p{L}\p{N}]/gu, '') === first)) {
      return { section: heading, snippet: without(heading) };
    }
    break;
  }
  return { section: '', snippet };
}

if (typeof module !== 'undefined') {
  module.exports = { sourceLabel, stem, qwords, qterms, isQuantity, archiveShare, onTopic, chooseSources, cleanTitle, tidy, sourceText,
    readingWindow, sourceWeights, sourceShares, sourceBlock, chatBody, SYSTEM_MESSAGE, loopCut, renderAnswer, morseText,
    morseCode, MORSE, piSlow, slowWarning, BROWSER_STOP };
}

/* ================================================================== */
/* The page. */

if (typeof document !== 'undefined') (function () {
  const $ = s => document.querySelector(s);
  const $$ = s => Array.from(document.querySelectorAll(s));
  const store = {
    get(k, d) { try { const v = localStorage.getItem(k); return v === null ? d : JSON.parse(v); } catch (e) { return d; } },
    set(k, v) { try { localStorage.setItem(k, JSON.stringify(v)); } catch (e) { /* storage full or off */ } },
  };
  const tabStore = {
    get(k, d) { try { const v = sessionStorage.getItem(k); return v === null ? d : JSON.parse(v); } catch (e) { return d; } },
    set(k, v) { try { sessionStorage.setItem(k, JSON.stringify(v)); } catch (e) { /* storage full or off */ } },
  };

  let mode = 'public';
  let status = {};
  const inProgress = new Set();

  /* --- Screens and navigation ------------------------------------- */
  const SCREENS = {
    welcome: { tab: null, title: '' },
    home: { tab: 'home', title: 'Home' },
    ask: { tab: 'ask', title: 'Ask CAIRN' },
    tools: { tab: 'library', title: 'Library' },
    library: { tab: 'tools', title: 'Library' },
    maps: { tab: 'maps', title: 'Maps & Routes' },
    kit: { tab: 'kit', title: 'Tools' },
    photos: { tab: 'kit', title: 'Family photos & videos', above: 'kit' },
    more: { tab: 'more', title: 'More' },
    help: { tab: 'more', title: 'Help', above: 'more' },
    setup: { tab: 'more', title: 'Offline & downloads', above: 'more', page: 'offline' },
    ai: { tab: 'more', title: 'Offline AI', above: 'setup', page: 'ai' },
    usb: { tab: 'more', title: 'Complete offline library (USB)', above: 'setup', page: 'usb' },
    sharing: { tab: 'more', title: 'Share with nearby devices', above: 'more', page: 'sharing' },
    larder: { tab: 'more', title: 'CAIRN Larder', above: 'more', page: 'larder' },
    status: { tab: 'more', title: 'System status', above: 'more', page: 'status' },
    about: { tab: 'more', title: 'About', above: 'more', page: 'about' },
    mesh: { tab: 'more', title: 'Mesh messages', above: 'more' },
  };
  const MAIN = ['home', 'ask', 'tools', 'library', 'maps', 'kit', 'more'];
  let current = 'home';

  function show(name, opts = {}) {
    if (current === 'welcome' && name !== 'welcome') store.set('cairn-welcomed', true);
    let shelf = null;
    if (name.startsWith('tools:')) { shelf = name.slice(6); name = 'tools'; }
    let photoHashName = null;
    if (name === 'photos' || name.startsWith('photos:')) {
      photoAt = parsePhotoHash(name);
      photoHashName = photoHash(photoAt.drive, photoAt.path);
      name = 'photos';
    }
    if (!$('#viewer').hidden) closePhoto();
    if (!SCREENS[name]) name = 'home';
    const sc = SCREENS[name];
    current = name;
    for (const el of $$('main > section')) el.hidden = true;
    const section = sc.page ? $('#screen-setup') : $('#screen-' + name);
    if (section) section.hidden = false;
    if (sc.page) for (const p of $$('#screen-setup [data-page]')) p.hidden = p.dataset.page !== sc.page;
    document.body.classList.toggle('no-frame', name === 'welcome');
    $('#title').textContent = name === 'status' ? statusTitle() : sc.title;
    $('#back').hidden = !sc.above;
    lightTabs(name);
    if (shelf) openShelf(shelf);
    if (name === 'ai' || name === 'sharing') loadSettings();
    if (name === 'status') drawSystemStatus();
    if (name === 'mesh') refreshMesh();
    if (name === 'photos') loadPhotos();
    const hash = '#' + (shelf ? 'tools:' + shelf : photoHashName || name);
    if (!opts.fromHistory && !shelf) window.scrollTo(0, 0);  // a new screen opens at its top
    if (!opts.fromHistory) {
      if (sc.above) history.pushState({ screen: name }, '', hash);
      else history.replaceState({ screen: name }, '', hash);
    }
    saveScroll();
  }
  function back() {
    const sc = SCREENS[current];
    if (history.state && history.state.screen === current && history.length > 1) history.back();
    else show(sc.above || 'home');
  }
  window.addEventListener('popstate', () => show((location.hash || '#home').slice(1), { fromHistory: true }));

  // In each row of tabs, the one button for where we are: the screen's own,
  // else the nearest screen above it that has one, else its section's.
  function lightTabs(name) {
    const chain = [];
    for (let n = name; n && SCREENS[n] && !chain.includes(n); n = SCREENS[n].above) chain.push(n);
    chain.push(SCREENS[name].tab);
    for (const nav of $$('nav')) {
      const buttons = [...nav.querySelectorAll('[data-go]')];
      const lit = chain.map(n => buttons.find(b => b.dataset.go === n)).find(Boolean);
      for (const b of buttons) b.classList.toggle('on', b === lit);
    }
  }
  function saveScroll() { tabStore.set('ka-scroll', { hash: location.hash, y: window.scrollY }); }

  /* Links: in place for our own pages; new tabs for other sites, for files
   * on a home-screen app, and while an answer is being written. */
  document.addEventListener('click', e => {
    const go = e.target.closest('[data-go]');
    if (go) { e.preventDefault(); show(go.dataset.go); return; }
    const cite = e.target.closest('a.cite');
    if (cite) {
      const target = document.getElementById(cite.dataset.src);
      if (target) { e.preventDefault(); target.scrollIntoView({ behavior: 'smooth', block: 'center' }); }
      return;
    }
    const a = e.target.closest('a[href]');
    if (!a || a.target) return;
    const url = new URL(a.href, location.href);
    if (url.origin === location.origin && url.pathname === location.pathname && url.hash) return;
    const standalone = window.matchMedia && window.matchMedia('(display-mode: standalone)').matches;
    const isFile = !/\.html?$/i.test(url.pathname) && url.pathname !== '/';
    const inAnswer = a.closest('.answer') && inProgress.size > 0;  // the text and its sources
    if (url.origin !== location.origin || (standalone && (isFile || /\.pdf$/i.test(url.pathname))) || inAnswer) {
      e.preventDefault();
      window.open(a.href, '_blank', 'noopener');
    }
  });

  /* --- Status ----------------------------------------------------- */
  async function fetchJSON(url, opts = {}, ms = 0) {
    const ctl = new AbortController();
    const timer = ms ? setTimeout(() => ctl.abort(), ms) : null;
    try {
      const r = await fetch(url, Object.assign({ signal: ctl.signal }, opts));
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return await r.json();
    } finally { if (timer) clearTimeout(timer); }
  }
  // A library that stops answering is said so in the status bar, until it
  // answers again.
  async function refreshStatus() {
    try { status = await fetchJSON('api/status', {}, 4000); } catch (e) { drawUnreachable(); return; }
    drawStatusBar();
    drawMaps();
    drawEncyclopedias();
    if (current === 'status') drawSystemStatus();
  }
  // The map page lies on the drive, beside the map files.
  function drawEncyclopedias() {
    $('#zim-card').hidden = !(status.kiwix === 'ready' && status.zims > 0);
    $('#zim-what').textContent = 'Wikipedia and the other archives on the drive (' + status.zims + '), page by page.';
  }
  function drawMaps() {
    $('#map-open').hidden = !status.map;
    $('#map-state').textContent = status.map
      ? 'The offline map of this library: pins everyone shares, the mesh radio\'s people and a town search.'
      : 'No offline map is installed on this library\'s drive. A full library drive carries one in its Map folder.';
  }
  function drawUnreachable() {
    if (mode !== 'drive') return;
    $('#statusbar').innerHTML = '<span class="pill bad" role="status"><b>Library</b> not reachable — trying again</span>';
    $('#statusbar').classList.add('alert');  // shown even where the pills are folded away
    drawSummary(['bad']);
  }
  // On a phone the pills fold into one button of coloured dots.
  function drawSummary(kinds) {
    const b = $('#status-summary');
    b.hidden = false;
    b.innerHTML = kinds.map(k => '<i class="dot ' + k + '"></i>').join('');
    b.title = kinds.includes('bad') ? 'The library is not reachable' : 'Library status: tap for details';
  }
  function pill(name, text, kind) {
    return '<span class="pill ' + kind + '"><b>' + escapeHTML(name) + '</b> ' + escapeHTML(text) + '</span>';
  }
  function drawStatusBar() {
    if (mode !== 'drive') return;
    const ai = status.llm === 'ready' ? 'ready' : status.llm === 'starting' ? 'starting…' : 'not available';
    const aiText = ai + (status.model ? ' · ' + status.model : '');
    const enc = status.kiwix === 'ready' ? 'ready · ' + status.zims + ' archives' : status.kiwix === 'starting' ? 'starting…' : 'not available';
    const docs = status.docs > 0 ? status.docs + ' files' : 'index missing';
    const slow = piSlow(status);
    $('#statusbar').innerHTML = pill('AI', aiText, status.llm === 'ready' ? 'good' : status.llm === 'starting' ? 'wait' : 'off') +
      pill('Encyclopedias', enc, status.kiwix === 'ready' ? 'good' : status.kiwix === 'starting' ? 'wait' : 'off') +
      pill('Documents', docs, status.docs > 0 ? 'good' : 'off') +
      (slow ? '<a class="pill bad" href="#status" data-go="status"><b>Pi</b> ' + escapeHTML(slow.title) + '</a>' : '');
    $('#statusbar').classList.remove('alert');
    drawSummary([...$('#statusbar').querySelectorAll('.pill')].map(p => ['good', 'wait', 'bad'].find(k => p.classList.contains(k)) || 'off'));
    $('#chip').textContent = status.cairn ? 'On a Larder' : 'On this drive';
    $('#chip').hidden = false;
  }
  function statusTitle() {
    return status.cairn ? 'Larder system status' : status.throttled >= 0 ? 'Raspberry Pi status' : 'System status';
  }
  // What the device tells: power and throttling only on a Pi; heat, speed,
  // memory, the AI and the last answer's pace wherever they are known.
  function drawSystemStatus() {
    $('#title').textContent = statusTitle();
    const t = status.throttled;
    const pi = t >= 0;
    const row = (k, v) => '<tr><th>' + escapeHTML(k) + '</th><td>' + escapeHTML(v) + '</td></tr>';
    const d = status.device || {};
    const temp = status.tempC === undefined ? '' : status.tempC + ' °C — ' +
      (status.tempC >= 80 ? 'too hot' : status.tempC >= 60 ? 'warm' + (pi ? ' (the fan should be on)' : '') : 'fine');
    const ai = status.llm === 'ready' ? (status.model || 'ready') : status.llm === 'starting' ? 'starting' + (status.model ? ' · ' + status.model : '') :
      'off' + (status.llmError ? ' — ' + status.llmError : '');
    let html = pi ? '' : '<p>This computer is not a Raspberry Pi, so there is no power or slow-down report; here is what it tells.</p>';
    html += '<table>' +
      (pi ? row('Power', t & 0x1 ? 'too weak right now' : t & 0x10000 ? 'dipped since it was switched on' : 'fine') +
        row('Slowed down?', t & 0x6 ? 'yes, right now' : t & 0x60000 ? 'earlier, since it was switched on' : 'no') : '') +
      (temp || pi ? row('Temperature', temp || 'not known') : '') +
      (status.cpuMHz !== undefined ? row('Processor speed', status.cpuMHz + (status.cpuMaxMHz ? ' of ' + status.cpuMaxMHz : '') + ' MHz') : pi ? row('Processor speed', 'not known') : '') +
      row('Free memory', status.memFreeMB !== undefined ? status.memFreeMB + ' MB' + (status.memFreeMB < 300 ? ' — low' : '') : 'not known') +
      (d.cores ? row('Computer', [d.name, d.cores + ' cores', d.ramGB ? d.ramGB + ' GB memory' : ''].filter(Boolean).join(' · ')) : '') +
      row('AI', ai) +
      row('Last answer', lastPace ? 'read about ' + lastPace.read + ' and wrote about ' + lastPace.write + ' words a second' : 'none yet') +
      '</table>';
    const slow = piSlow(status);
    if (slow) html += '<p class="warn"><b>' + escapeHTML(slow.title) + '.</b> ' + escapeHTML(slow.text) + '</p>';
    $('#system-status').innerHTML = html;
  }

  /* --- Books and guides ------------------------------------------- */
  async function loadBooks() {
    let docs = [];
    try { docs = await fetchJSON('api/docs'); } catch (e) { /* no index */ }
    const books = docs.filter(d => !/\.html$/i.test(d.path || ''));
    const guides = docs.filter(d => /\.html$/i.test(d.path || ''));
    const link = d => '<li><a href="/lib/' + String(d.path).split('/').map(encodeURIComponent).join('/') + '">' +
      escapeHTML(cleanTitle(d.title)) + '</a><small>' + escapeHTML(d.desc || '') + '</small></li>';
    $('#books').innerHTML = books.length ? '<ul class="list">' + books.map(link).join('') + '</ul>' : '<p>No books in this library yet.</p>';
    $('#books-filter').hidden = !books.length;
    filterBooks();
    $('#shelf-guides').innerHTML = guides.length ? '<ul class="list">' + guides.map(link).join('') + '</ul>' : '<p>No guides found.</p>';
  }
  // Every typed word must be in the book's name or description.
  function filterBooks() {
    const fold = t => String(t).normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
    const words = fold($('#books-filter').value).split(/\s+/).filter(Boolean);
    let shown = 0;
    for (const li of $$('#books li')) {
      const hit = words.every(w => fold(li.textContent).includes(w));
      li.hidden = !hit;
      if (hit) shown++;
    }
    $('#books-none').hidden = shown > 0 || !$$('#books li').length;
  }
  // Questions asked on this device, kept across visits ("ka-recent").
  function rememberQuestion(q) {
    const list = store.get('ka-recent', []);
    const recent = [q].concat((Array.isArray(list) ? list : []).filter(x => typeof x === 'string' && x !== q)).slice(0, 20);
    store.set('ka-recent', recent);
    drawRecent();
  }
  function drawRecent() {
    const list = store.get('ka-recent', []);
    const recent = Array.isArray(list) ? list.filter(x => typeof x === 'string' && x) : [];
    $('#recent').hidden = !recent.length;
    $('#recent-list').innerHTML = recent.map(q => '<li><button type="button" data-q="' + escapeHTML(q) + '">' + escapeHTML(q) + '</button></li>').join('');
  }
  // An answer with its numbered sources, as plain text.
  function answerPlainText(box) {
    const out = [box.dataset.question || ''];
    const text = box.querySelector('.answer-text').innerText.trim();
    if (text) out.push('', text);
    const items = [...box.querySelectorAll('.sources li')];
    if (items.length) out.push('', 'Sources:');
    items.forEach((li, i) => {
      const a = li.querySelector('a');
      const where = (li.querySelector('small') || {}).textContent || '';
      out.push((i + 1) + '. ' + a.textContent + (where ? ' (' + where + ')' : '') + ' — ' + new URL(a.getAttribute('href'), location.href).href);
    });
    return out.join('\n');
  }
  async function copyText(text) {
    try { await navigator.clipboard.writeText(text); return true; } catch (e) { /* not a secure page: the older way */ }
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.style.cssText = 'position:fixed;top:0;left:0;opacity:0';
    document.body.appendChild(ta);
    ta.select();
    let ok = false;
    try { ok = document.execCommand('copy'); } catch (e) { /* refused */ }
    ta.remove();
    return ok;
  }
  // Shelves stay open or closed as they were left ("ka-open").
  function bindShelves() {
    const open = store.get('ka-open', {});
    for (const shelf of $$('details [id^="shelf-"]')) {
      const key = shelf.id.slice(6);
      const details = shelf.closest('details');
      if (key in open) details.open = !!open[key];
      details.addEventListener('toggle', () => {
        const now = store.get('ka-open', {});
        now[key] = details.open;
        store.set('ka-open', now);
      });
    }
  }
  function openShelf(key) {
    const shelf = document.getElementById('shelf-' + key);
    if (!shelf) return;
    const open = store.get('ka-open', {});
    open[key] = true;
    store.set('ka-open', open);
    shelf.closest('details').open = true;
  }

  /* --- Offline AI page and sharing card --------------------------- */
  let settingsTimer = null;
  let aiProblem = '';  // why the last choice was not kept, shown until one is
  async function loadSettings() {
    let s;
    try { s = await fetchJSON('api/settings'); } catch (e) { return; }
    drawAI(s);
    drawSharing(s.share);
    clearTimeout(settingsTimer);
    if (s.state === 'starting' && (current === 'ai')) settingsTimer = setTimeout(loadSettings, 3000);
  }
  function drawAI(s) {
    const states = { starting: 'loading… (this can take a minute or two)', ready: 'ready', off: 'off — search only', failed: 'could not start' };
    const running = (s.tiers || []).find(t => t.key === s.tier);
    let html = '<p class="running">Running now: ' + escapeHTML(running ? running.name : (s.tier || 'nothing')) + ' — ' + escapeHTML(states[s.state] || s.state) + '</p>';
    if (!s.local) html += '<p class="note">You can change this only on the device that runs the library.</p>';
    html += '<div class="tiers">';
    const choices = [{ key: 'auto', name: 'Automatic', model: 'Picks the best size for this device', hint: '' }].concat(s.tiers || []);
    for (const t of choices) {
      const chosen = s.mode === t.key;
      html += '<label class="tier' + (chosen ? ' chosen' : '') + '"><input type="radio" name="tier" value="' + t.key + '"' +
        (chosen ? ' checked' : '') + (s.local ? '' : ' disabled') + '><span><b>' + escapeHTML(t.name) + '</b> ' + escapeHTML(t.model || '') +
        (t.key === s.recommended ? ' <em class="fits">fits this device</em>' : '') + '<br><small>' + escapeHTML(t.hint || '') + '</small>' +
        (t.key !== 'auto' && t.key !== 'off' && t.have === false ? '<br><small class="missing">Its files are not on this drive.</small>' : '') +
        '</span></label>';
    }
    html += '</div>';
    if (s.note) html += '<p class="note">' + escapeHTML(s.note) + '</p>';
    if (aiProblem) html += '<p class="note problem" role="alert">' + escapeHTML(aiProblem) + '</p>';
    $('#ai-page').innerHTML = html;
    for (const r of $$('#ai-page input[name=tier]')) r.addEventListener('change', async () => {
      try {
        const res = await fetch('api/settings', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ mode: r.value }) });
        if (res.ok) { aiProblem = ''; drawAI(await res.json()); } else { aiProblem = (await res.text()).trim() || ('The choice was not kept (HTTP ' + res.status + ').'); }
      } catch (e) { /* shown on next read */ }
      setTimeout(loadSettings, aiProblem ? 0 : 1000);
    });
  }
  function drawSharing(share) {
    const card = $('#sharing-card');
    if (!share || !share.local) { card.hidden = true; $('#sharing-page').innerHTML = '<p>Sharing can be switched on only on the device that runs the library.</p>'; return; }
    card.hidden = false;
    let html = '<p>Phones and tablets on the same Wi-Fi can use this library too.</p><p>' +
      '<button data-share="1"' + (share.on ? ' class="on"' : '') + '>On</button> <button data-share="0"' + (share.on ? '' : ' class="on"') + '>Off</button></p>';
    if (share.on && share.links.length) html += '<p>On the phone, open:</p>' + share.links.map(l => '<p class="big-link">' + escapeHTML(l) + '</p>').join('') +
      '<p class="note">Then add the page to the home screen, so it opens like an app.</p>';
    else if (share.on) html += '<p class="note">This device is not on a Wi-Fi network, so there is no address to give.</p>';
    else if (share.error) html += '<p class="warn">' + escapeHTML(share.error) + '</p>';
    $('#sharing-page').innerHTML = html;
    for (const b of $$('#sharing-page [data-share]')) b.addEventListener('click', async () => {
      try { drawSharing(await fetchJSON('api/share', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ on: b.dataset.share === '1' }) })); } catch (e) { /* left as it was */ }
    });
  }

  /* --- Map downloads (only on the device running the library) ------ */
  const DOWNLOADS = {
    wide: {
      url: 'api/mapwide', card: '#wide-card', mb: o => o.mb, title: 'Wider map',
      explain: o => 'Roads, trails and ground heights of a wider area' + (o.label ? ' (' + o.label + ')' : '') +
        ', with town names for the map search' + (o.note ? '. ' + o.note : '') + '.',
      progress: s => [s.totalMB ? s.doneMB / s.totalMB : 0, s.totalMB ? s.doneMB.toFixed(1) + ' of ' + s.totalMB.toFixed(1) + ' MB' : ''],
    },
    sat: {
      url: 'api/mapsat', card: '#sat-card', mb: o => o.detail_mb, title: 'Sharp satellite pictures',
      explain: o => 'Close-up satellite pictures of ' + (o.name || 'the map area') + ', so the satellite map stays sharp without the internet.',
      progress: s => [s.total ? s.done / s.total : 0, s.total ? s.done + ' of ' + s.total + ' pictures, ' + s.mb.toFixed(1) + ' MB' : ''],
    },
  };
  const downloadTimers = {};
  async function refreshDownload(kind, reply) {
    const d = DOWNLOADS[kind];
    clearTimeout(downloadTimers[kind]);
    let r = reply;
    if (!r) { try { r = await fetchJSON(d.url); } catch (e) { $(d.card).hidden = true; return; } }
    drawDownload(kind, r);
    if (r.state && r.state.running) downloadTimers[kind] = setTimeout(() => refreshDownload(kind), 2000);
  }
  function drawDownload(kind, r) {
    const d = DOWNLOADS[kind], card = $(d.card);
    if (!r || !r.offer || !r.local) { card.hidden = true; return; }
    card.hidden = false;
    const s = r.state || {};
    let html = '<h3>' + escapeHTML(d.title) + '</h3><p>' + escapeHTML(d.explain(r.offer)) + '</p>' +
      '<p class="note">About ' + ((d.mb(r.offer) || 0) / 1024).toFixed(1) + ' GB. It needs the internet once and can take hours; ' +
      'you can stop it and carry on later.</p>';
    if (s.running) {
      const [frac, words] = d.progress(s);
      html += '<p>' + escapeHTML(s.step || 'Starting…') + '</p><progress max="1" value="' + frac + '"></progress>' +
        (words ? '<p class="note">' + escapeHTML(words) + '</p>' : '') + '<p><button data-do="stop">Stop</button></p>';
    } else {
      html += '<p><button data-do="start">' + (r.have ? 'Download again' : 'Download') + '</button>' +
        (kind === 'sat' && (r.have || s.error) ? ' <button data-do="remove">Remove</button>' : '') + '</p>';
      if (s.error) html += '<p class="warn">' + escapeHTML(s.error) + '</p>';
      else if (s.step === 'Done') html += '<p>Done.</p>';
      else if (s.step === 'Removed') html += '<p>Removed.</p>';
      else if (r.have) html += '<p class="note">Downloaded' + (r.haveMB ? ' (' + r.haveMB.toFixed(0) + ' MB)' : '') + '.</p>';
    }
    card.innerHTML = html;
    for (const b of card.querySelectorAll('[data-do]')) b.addEventListener('click', async () => {
      if (b.dataset.do === 'remove' && !confirm('Remove the downloaded satellite pictures from the drive?')) return;
      b.disabled = true;
      try {
        refreshDownload(kind, await fetchJSON(d.url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ do: b.dataset.do }) }));
      } catch (e) { refreshDownload(kind); }
    });
  }

  /* --- Optional cards whose routes may be missing ----------------- */
  async function probeOptional() {
    refreshDownload('wide');
    refreshDownload('sat');
    try { const m = await fetchJSON('api/mesh/status'); $('#mesh-card').hidden = !m || m.state === 'off'; } catch (e) { $('#mesh-card').hidden = true; }
    try { await fetchJSON('api/photos/drives'); $('#photos-card').hidden = false; } catch (e) { $('#photos-card').hidden = true; }
  }
  /* How long ago, in words. */
  function ago(seconds) {
    if (seconds < 90) return 'just now';
    if (seconds < 5400) return Math.round(seconds / 60) + ' minutes ago';
    if (seconds < 129600) return Math.round(seconds / 3600) + ' hours ago';
    return Math.round(seconds / 86400) + ' days ago';
  }
  let meshTimer = null;
  async function refreshMesh() {
    clearTimeout(meshTimer);
    if (current !== 'mesh') return;
    meshTimer = setTimeout(refreshMesh, 5000);
    let s = null, m = null;
    try { s = await fetchJSON('api/mesh/status'); m = await fetchJSON('api/mesh/messages'); } catch (e) { /* no radio here */ }
    const line = !s ? 'No mesh radio on this library.'
      : s.state === 'ready' ? 'Connected to the radio' + (s.node ? ' (' + s.node + ')' : '') + '.'
      : s.state === 'talking' ? 'Talking to the radio…'
      : s.state === 'off' ? 'The mesh radio is switched off on this library.'
      : s.error ? 'The radio stopped answering: ' + s.error
      : 'No mesh radio found. Plug one in with its USB cable.';
    $('#mesh-state').textContent = line;
    const list = (m && m.messages) || [];
    $('#mesh-messages').innerHTML = list.length ? list.slice().reverse().map(x =>
      '<li><b>' + escapeHTML(x.mine ? 'You' : x.name) + '</b> <small>' + escapeHTML(ago(m.now - x.t)) + '</small><br>' +
      escapeHTML(x.text) + '</li>').join('') : '<li class="note">No messages yet.</li>';
    $('#mesh-text').disabled = !s || s.state !== 'ready';
  }
  async function sendMesh(text) {
    $('#mesh-sent').textContent = '';
    try {
      const r = await fetch('api/mesh/messages', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ text }) });
      const body = r.ok ? await r.json() : { ok: false, error: (await r.text()).trim() };
      if (!body.ok) $('#mesh-sent').textContent = 'Not sent: ' + body.error;
      else $('#mesh-text').value = '';
    } catch (e) { $('#mesh-sent').textContent = 'Not sent: ' + e.message; }
    refreshMesh();
  }
  /* --- Photos and videos on plugged-in drives ------------------------ */
  // Where the photos screen is: no drive (the drive list), or a drive and
  // a folder inside it. Addresses: "#photos:" drive id ":" encoded path.
  let photoAt = { drive: '', path: '' };
  let photoFiles = [];
  let photoViewing = -1;
  function photoHash(drive, path) {
    return drive ? 'photos:' + drive + ':' + path.split('/').filter(Boolean).map(encodeURIComponent).join('/') : 'photos';
  }
  function parsePhotoHash(name) {
    const m = /^photos:([0-9a-f]{12}):?(.*)$/.exec(name);
    if (!m) return { drive: '', path: '' };
    let path = '';
    try { path = m[2].split('/').filter(Boolean).map(decodeURIComponent).join('/'); } catch (e) { path = ''; }
    return { drive: m[1], path };
  }
  function goPhotos(drive, path) {
    photoAt = { drive, path };
    history.pushState({ screen: 'photos' }, '', '#' + photoHash(drive, path));
    loadPhotos();
  }
  async function photoReply(url) {
    const r = await fetch(url, { cache: 'no-store' });
    let body = null;
    try { body = await r.json(); } catch (e) { /* not JSON */ }
    if (!r.ok) throw new Error((body && body.error) || 'The library did not answer.');
    return body;
  }
  function photoHelp(d) {
    if (!d.local) return 'Photos come from a USB drive or memory card plugged into the computer that runs the library. Plug one in there and it shows up here.';
    if (d.pi) return 'Plug a USB drive or memory card with photos into the library box. It shows up here after a few seconds.';
    if (d.os === 'darwin') return 'Plug in a USB drive or memory card with photos. It shows up here after a few seconds.';
    return 'Plug in a USB drive or memory card with photos. It shows up here once the computer has opened it (most do that by themselves).';
  }
  async function loadPhotos() {
    const list = $('#photos-list'), crumbs = $('#photos-path');
    const at = photoAt;
    if (!at.drive) {
      crumbs.innerHTML = '';
      try {
        const d = await photoReply('api/photos/drives');
        if (photoAt !== at) return;
        const drives = d.drives || [];
        list.innerHTML = drives.length
          ? '<ul class="drives">' + drives.map(x => '<li><button type="button" data-drive="' + escapeHTML(x.id) + '">' + escapeHTML(x.name) +
            (x.size ? '<small>' + escapeHTML(x.size) + '</small>' : '') + '</button></li>').join('') + '</ul>'
          : '<div class="card"><p><b>No photo drive is plugged in.</b></p><p>' + escapeHTML(photoHelp(d)) + '</p></div>';
        if (!drives.length) setTimeout(() => { if (current === 'photos' && !photoAt.drive && photoAt === at) loadPhotos(); }, 3000);
      } catch (e) { list.innerHTML = '<p>Photos are not available on this library.</p>'; }
      return;
    }
    list.innerHTML = '<p class="note">Loading…</p>';
    let d;
    try {
      d = await photoReply('api/photos/list?d=' + encodeURIComponent(at.drive) + '&p=' + encodeURIComponent(at.path) + '&v=' + Date.now());
    } catch (e) {
      if (photoAt !== at) return;
      crumbs.innerHTML = '<button type="button" data-crumb="">All drives</button>';
      list.innerHTML = '<div class="card"><p><b>' + escapeHTML(e.message) + '</b></p><p>Plug the drive back in, or choose another.</p></div>';
      return;
    }
    if (photoAt !== at) return;
    const parts = d.path ? d.path.split('/') : [];
    crumbs.innerHTML = '<button type="button" data-crumb="">All drives</button><span>›</span>' +
      '<button type="button" data-crumb="' + escapeHTML(at.drive) + ':">' + escapeHTML(d.drive.name) + '</button>' +
      parts.map((p, i) => '<span>›</span><button type="button" data-crumb="' + escapeHTML(at.drive + ':' + parts.slice(0, i + 1).join('/')) + '">' + escapeHTML(p) + '</button>').join('');
    photoFiles = d.files;
    const q = f => 'd=' + encodeURIComponent(at.drive) + '&p=' + encodeURIComponent((d.path ? d.path + '/' : '') + f.name);
    const tile = (f, i) => {
      const name = '<span class="tile-name">' + escapeHTML(f.name) + '</span>';
      if (f.kind === 'video') return '<button type="button" class="video" data-i="' + i + '" aria-label="Video ' + escapeHTML(f.name) + '">' + name + '</button>';
      const src = f.thumb ? 'api/photos/thumb?' + q(f) + '&v=' + f.mod + '-' + f.size
        : /\.(webp|bmp|gif)$/i.test(f.name) ? 'api/photos/file?' + q(f) + '&v=' + f.mod : '';
      return '<button type="button" data-i="' + i + '" aria-label="' + escapeHTML(f.name) + '">' +
        (src ? '<img loading="lazy" decoding="async" alt="" src="' + escapeHTML(src) + '">' : '') + name + '</button>';
    };
    let html = '';
    if (d.folders.length) html += '<div class="folders">' + d.folders.map(f => '<button type="button" data-folder="' + escapeHTML(f.name) + '">' + escapeHTML(f.name) + '</button>').join('') + '</div>';
    if (d.files.length) html += '<div class="thumbs">' + d.files.map(tile).join('') + '</div>';
    if (!d.folders.length && !d.files.length) html += '<p>No photos or videos in this folder' + (d.other ? ' (' + d.other + ' other ' + (d.other === 1 ? 'file' : 'files') + ')' : '') + '.</p>';
    if (d.more) html += '<p class="note">This folder holds more than 50,000 pictures and videos; the first 50,000 are shown.</p>';
    list.innerHTML = html;
    photoFiles.query = q;
  }
  function showPhoto(i) {
    if (i < 0 || i >= photoFiles.length) return;
    photoViewing = i;
    const f = photoFiles[i];
    const url = 'api/photos/file?' + photoFiles.query(f);
    $('#viewer-name').textContent = f.name + '  (' + (i + 1) + ' of ' + photoFiles.length + ')';
    $('#viewer-body').innerHTML = f.kind === 'video'
      ? '<video controls autoplay playsinline preload="metadata" src="' + escapeHTML(url) + '"></video>'
      : '<img alt="' + escapeHTML(f.name) + '" src="' + escapeHTML(url) + '">';
    const img = $('#viewer-body img');
    if (img) img.onerror = () => { $('#viewer-body').innerHTML = '<p style="color:#eee">This picture can\'t be shown in the browser (or the drive was unplugged).</p>'; };
    // Back on a phone closes the picture first.
    if ($('#viewer').hidden) history.pushState({ screen: 'photos', viewer: true }, '', location.hash);
    $('#viewer-prev').hidden = i === 0;
    $('#viewer-next').hidden = i === photoFiles.length - 1;
    $('#viewer').hidden = false;
  }
  function closePhoto() {
    $('#viewer').hidden = true;
    $('#viewer-body').innerHTML = '';  // stops a video
    photoViewing = -1;
  }
  function bindPhotos() {
    $('#photos-list').addEventListener('click', e => {
      const b = e.target.closest('button');
      if (!b) return;
      if (b.dataset.drive) goPhotos(b.dataset.drive, '');
      else if (b.dataset.folder) goPhotos(photoAt.drive, (photoAt.path ? photoAt.path + '/' : '') + b.dataset.folder);
      else if (b.dataset.i) showPhoto(Number(b.dataset.i));
    });
    $('#photos-path').addEventListener('click', e => {
      const b = e.target.closest('button[data-crumb]');
      if (!b) return;
      const c = b.dataset.crumb, colon = c.indexOf(':');
      goPhotos(colon < 0 ? '' : c.slice(0, colon), colon < 0 ? '' : c.slice(colon + 1));
    });
    $('#viewer-close').addEventListener('click', () => { if (history.state && history.state.viewer) history.back(); else closePhoto(); });
    $('#viewer-prev').addEventListener('click', () => showPhoto(photoViewing - 1));
    $('#viewer-next').addEventListener('click', () => showPhoto(photoViewing + 1));
    document.addEventListener('keydown', e => {
      if ($('#viewer').hidden) return;
      if (e.key === 'Escape') $('#viewer-close').click();
      else if (e.key === 'ArrowLeft') showPhoto(photoViewing - 1);
      else if (e.key === 'ArrowRight') showPhoto(photoViewing + 1);
    });
    // A swipe to the side steps through the pictures.
    let startX = null;
    $('#viewer-body').addEventListener('touchstart', e => { startX = e.touches.length === 1 ? e.touches[0].clientX : null; }, { passive: true });
    $('#viewer-body').addEventListener('touchend', e => {
      if (startX === null || !e.changedTouches.length) return;
      const dx = e.changedTouches[0].clientX - startX;
      if (Math.abs(dx) > 50) showPhoto(photoViewing + (dx < 0 ? 1 : -1));
      startX = null;
    });
  }

  /* --- Theme and keyboard ------------------------------------------ */
  function applyTheme() {
    const choice = store.get('ka-theme', null);
    const prefersLight = window.matchMedia && window.matchMedia('(prefers-color-scheme: light)').matches;
    const light = choice === 'light' || ((choice === 'auto' || choice === null) && prefersLight);
    document.documentElement.dataset.theme = light ? 'light' : 'dark';
    for (const b of $$('[data-theme-choice]')) b.classList.toggle('on', b.dataset.themeChoice === (choice || 'auto'));
  }
  function setupKeyboard() {
    const p = new URLSearchParams(location.search).get('touch');
    if (p === '1') store.set('ka-touch', true);
    if (p === '0') store.set('ka-touch', false);
    if (!store.get('ka-touch', false)) return;
    const kb = $('#keyboard');
    const rows = ['1234567890', 'qwertyuiop', 'asdfghjkl', 'zxcvbnm'];
    let shift = false, target = null;
    kb.innerHTML = rows.map(r => '<div>' + [...r].map(c => '<button data-k="' + c + '">' + c + '</button>').join('') + '</div>').join('') +
      '<div><button data-k="hide">hide</button><button data-k="shift">⇧</button><button data-k="space" class="wide">space</button>' +
      '<button data-k="back">⌫</button><button data-k="enter">enter</button></div>';
    document.addEventListener('focusin', e => { if (e.target.matches('input[type=text],input[type=search],textarea')) { target = e.target; kb.hidden = false; } });
    // A real keyboard makes this one unneeded; events of our own do not count.
    document.addEventListener('keydown', e => { if (e.isTrusted) kb.hidden = true; });
    kb.addEventListener('mousedown', e => e.preventDefault());
    kb.addEventListener('click', e => {
      const k = e.target.dataset.k;
      if (!k || !target) return;
      if (k === 'hide') kb.hidden = true;
      else if (k === 'shift') shift = !shift;
      else if (k === 'space') target.value += ' ';
      else if (k === 'back') target.value = target.value.slice(0, -1);
      else if (k === 'enter') {
        // Enter sends what was typed, as a real Enter would.
        if (target.form) { kb.hidden = true; target.form.requestSubmit(); }
        else target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      }
      else { target.value += shift ? k.toUpperCase() : k; shift = false; }
    });
  }

  /* --- The question screen ------------------------------------------ */
  let answerCount = tabStore.get('ka-answers', { count: 0 }).count || 0;
  let lastPace = null;
  let saveTimer = null;

  function ticks() {
    const t = { g: $('#in-g').checked, b: $('#in-b').checked, w: $('#in-w').checked };
    return t;
  }
  function bindTicks() {
    const saved = store.get('ask-in', { g: true, b: true, w: true });
    $('#in-g').checked = saved.g !== false; $('#in-b').checked = saved.b !== false; $('#in-w').checked = saved.w !== false;
    for (const id of ['#in-g', '#in-b', '#in-w']) $(id).addEventListener('change', e => {
      const t = ticks();
      if (!t.g && !t.b && !t.w) e.target.checked = true;
      store.set('ask-in', ticks());
    });
  }
  function saveAnswers(soon) {
    const write = () => { saveTimer = null; tabStore.set('ka-answers', { count: answerCount, html: $('#answers').innerHTML }); };
    if (!soon) { clearTimeout(saveTimer); write(); } else if (!saveTimer) saveTimer = setTimeout(write, 1500);
  }
  function restoreAnswers() {
    const saved = tabStore.get('ka-answers', null);
    if (!saved || !saved.html || $('#answers').children.length) return;
    $('#answers').innerHTML = saved.html;
    for (const box of $$('#answers .answer')) {
      const st = box.querySelector('.status');
      if (st && st.querySelector('.spinner')) {
        st.innerHTML = '⚠️ This answer was cut off: the phone ran short of memory and restarted the page. ';
        addTryAgain(box, box.dataset.question);
      }
    }
    if ($('#answers').children.length) $('#examples').hidden = true;
  }
  // "Try again" buttons work through one listener on the answers, so that
  // those in answers restored after a reload work too.
  function addTryAgain(box, question) {
    const b = document.createElement('button');
    b.className = 'again';
    b.textContent = 'Try again';
    box.dataset.question = question;
    box.querySelector('.status').appendChild(b);
  }
  function bindTryAgain() {
    $('#answers').addEventListener('click', async e => {
      const copy = e.target.closest('button.copy');
      if (copy) {
        const ok = await copyText(answerPlainText(copy.closest('.answer')));
        copy.textContent = ok ? 'Copied' : 'Could not copy: select the text instead';
        setTimeout(() => { copy.textContent = 'Copy answer'; }, 2500);
        return;
      }
      const b = e.target.closest('button.again');
      const box = b && b.closest('.answer');
      if (!box) return;
      box.remove();
      saveAnswers();
      ask(box.dataset.question || '');
    });
  }
  function setStatus(box, html, spinner) {
    box.querySelector('.status').innerHTML = (spinner ? '<span class="spinner"></span>' : '') + html;
  }
  function placesText(t) {
    return [t.g && 'the guides', t.b && 'the books', t.w && 'Wikipedia'].filter(Boolean).join(' or ');
  }
  function bestMatchIndex(sources) {
    const i = sources.findIndex(s => s.kind === 'doc' && !String(s.link || '').includes('#pictures'));
    return i >= 0 ? i : 0;
  }
  function showBestMatch(box, sources, question, id) {
    if (!sources.length) return;
    const i = bestMatchIndex(sources);
    const s = sources[i];
    const Q = qterms(question);
    const text = readingWindow(sourceText(s), 110, Q, isQuantity(question));
    const marked = text.split(/(\s+)/).map(w => qwords(w).some(t => Q.has(t)) ? '<mark>' + escapeHTML(w) + '</mark>' : escapeHTML(w)).join('');
    box.querySelector('.answer-text').innerHTML = '<p class="best"><b>Best match: </b><a href="' + escapeHTML(s.link) + '">' +
      escapeHTML(cleanTitle(s.title)) + '</a> <a class="cite" href="#src' + id + '-' + (i + 1) + '" data-src="src' + id + '-' + (i + 1) + '">[' + (i + 1) + ']</a></p><p>' + marked + '</p>';
  }
  function showSources(box, sources, id) {
    if (!sources.length) return;
    box.querySelector('.sources').innerHTML = '<h3>Sources</h3><ol>' + sources.map((s, i) =>
      (l => '<li id="src' + id + '-' + (i + 1) + '"><span class="num">' + (i + 1) + '</span> <a href="' + escapeHTML(s.link) + '">' +
        escapeHTML(cleanTitle(s.title)) + (l.section ? ' · ' + escapeHTML(l.section) : '') + '</a> <small>' + escapeHTML(s.where || '') +
        '</small><p>' + escapeHTML(l.snippet) + '</p></li>')(sourceLabel(s))).join('') + '</ol>';
  }
  function showMorse(box, text) {
    const letters = [...text.replace(/\s+/g, '')].map(c => '<span class="morse-letter"><b>' + escapeHTML(c.toUpperCase()) + '</b> ' + MORSE[c.toLowerCase()] + '</span>').join(' ');
    box.querySelector('.answer-text').innerHTML = '<p class="morse">' + escapeHTML(morseCode(text)) + '</p><p>' + letters + '</p>' +
      '<p class="note">A dot is short and a dash is three dots long. Leave a short pause between letters, a longer one between words (shown as /).</p>';
    setStatus(box, 'Answered from the standard Morse code table (no AI needed).');
  }

  async function ask(q) {
    const question = String(q || '').trim();
    if (!question) return;
    const id = ++answerCount;
    const box = document.createElement('article');
    box.className = 'answer';
    box.dataset.question = question;
    box.innerHTML = '<h2 class="question"></h2><div class="status"></div><div class="answer-text"></div><div class="sources"></div>' +
      '<p class="answer-tools"><button type="button" class="copy">Copy answer</button></p>';
    box.querySelector('.question').textContent = question;
    $('#answers').prepend(box);
    setStatus(box, 'Searching the library…', true);
    $('#question').value = '';
    $('#examples').hidden = true;
    rememberQuestion(question);
    if (current !== 'ask') show('ask');
    saveAnswers();

    const n = Number($('#n-sources').value) || 6;
    const t = ticks();
    const share = archiveShare(n, t);
    const lib = (t.g || t.b) ? fetchJSON('api/search?q=' + encodeURIComponent(question) + '&n=' + n +
      (t.g && !t.b ? '&in=guides' : !t.g && t.b ? '&in=books' : '')).catch(() => []) : Promise.resolve([]);
    const arc = t.w ? fetchJSON('api/kiwix?q=' + encodeURIComponent(question) + '&n=' + (share + 2)).catch(() => []) : Promise.resolve([]);
    let [library, articles] = await Promise.all([lib, arc]);
    if (!Array.isArray(library)) library = [];
    if (!Array.isArray(articles)) articles = [];
    const sources = chooseSources(library, articles, question, n, t);
    showSources(box, sources, id);
    if (!sources.length) {
      const all = t.g && t.b && t.w;
      setStatus(box, escapeHTML('Nothing in ' + placesText(t) + ' matched. Try other words (e.g. "bleeding" instead of "cut")' +
        (all ? '.' : ', or tick more boxes under "Search in".')));
    } else setStatus(box, sources.length + ' sources found.');
    const morse = morseText(question);
    if (morse) { showMorse(box, morse); saveAnswers(); return; }
    if (!$('#ai-on').checked) { showBestMatch(box, sources, question, id); saveAnswers(); return; }
    const aiOff = () => {
      showBestMatch(box, sources, question, id);
      const why = status.llmError || 'The AI is turned off on this device.';
      box.querySelector('.status').insertAdjacentHTML('beforeend', ' ' + escapeHTML(why) + ' You can change the AI in <a href="#ai" data-go="ai">Offline AI settings</a>.');
      saveAnswers();
    };
    if (status.llm === 'off' || !status.llm) return aiOff();
    if (status.llm !== 'ready') {
      showBestMatch(box, sources, question, id);
      setStatus(box, 'Waiting for the AI to finish loading…', true);
      inProgress.add(id);
      while (status.llm !== 'ready' && status.llm !== 'off') await new Promise(r => setTimeout(r, 500));
      inProgress.delete(id);
      if (status.llm === 'off') { setStatus(box, sources.length + ' sources found.'); return aiOff(); }
    }
    return writeAnswer(box, question, sources, id);
  }

  async function writeAnswer(box, question, sources, id) {
    const body = JSON.stringify(chatBody(question, sources, status));
    const used = status.sources > 0 ? Math.min(status.sources, sources.length) : sources.length;
    const started = Date.now();
    let ctl = null, stopped = false, looped = false, retries = 0;
    let hiddenAt = 0, lastPiece = 0, text = '', timings = null, textStarted = false;
    showBestMatch(box, sources, question, id);
    const warn = slowWarning(status);
    const reading = () => {
      setStatus(box, 'The AI is reading the sources… <span class="secs">0</span> s <button class="stop">Stop</button>' +
        (warn ? '<br><span class="warn">' + escapeHTML(warn) + '</span>' : ''), true);
      box.querySelector('.stop').addEventListener('click', () => { stopped = true; if (ctl) ctl.abort(); });
    };
    reading();
    const tick = setInterval(() => { const s = box.querySelector('.secs'); if (s) s.textContent = Math.round((Date.now() - started) / 1000); }, 1000);
    const onVisible = () => {
      if (document.hidden) { hiddenAt = Date.now(); return; }
      if (hiddenAt && Date.now() - hiddenAt > 15000 && ctl) { ctl.dropped = true; ctl.abort(); }
      hiddenAt = 0;
    };
    document.addEventListener('visibilitychange', onVisible);
    const watchdog = setInterval(() => {
      if (textStarted && !document.hidden && ctl && Date.now() - lastPiece > 60000) { ctl.dropped = true; ctl.abort(); }
    }, 5000);
    inProgress.add(id);
    const finish = () => { clearInterval(tick); clearInterval(watchdog); document.removeEventListener('visibilitychange', onVisible); inProgress.delete(id); saveAnswers(); };

    for (;;) {
      ctl = new AbortController();
      let ended = false, fresh = true;
      try {
        const r = await fetch('llm/v1/chat/completions', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body, signal: ctl.signal });
        if (!r.ok) throw Object.assign(new Error('AI error ' + r.status), { fatal: true });
        const reader = r.body.getReader();
        const dec = new TextDecoder();
        let buf = '';
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          buf += dec.decode(value, { stream: true });
          const lines = buf.split('\n');
          buf = lines.pop();
          for (const line of lines) {
            if (!line.startsWith('data:')) continue;
            const rest = line.slice(5).trim();
            if (rest === '[DONE]') { ended = true; continue; }
            let ev;
            try { ev = JSON.parse(rest); } catch (e) { continue; }
            if (ev.timings) timings = ev.timings;
            const c = ev.choices && ev.choices[0];
            if (c && c.finish_reason) ended = true;
            const piece = c && c.delta && c.delta.content;
            if (!piece) continue;
            if (fresh) { text = ''; fresh = false; }
            if (!textStarted) { textStarted = true; setStatus(box, 'Writing… <button class="stop">Stop</button>', true); box.querySelector('.stop').addEventListener('click', () => { stopped = true; ctl.abort(); }); }
            text += piece;
            lastPiece = Date.now();
            const cut = loopCut(text);
            if (cut >= 0) { text = text.slice(0, cut).replace(/\s+$/, ''); looped = true; ctl.abort(); }
            box.querySelector('.answer-text').innerHTML = renderAnswer(text, used, id);
            saveAnswers(true);
            if (looped) break;
          }
          if (looped) break;
        }
        if (looped) {
          setStatus(box, 'Stopped: the AI started repeating itself. Check the sources below. ');
          addTryAgain(box, question);
          return finish();
        }
        if (!ended) throw Object.assign(new Error('the answer ended early'), { dropped: true });
        const secs = Math.round((Date.now() - started) / 1000);
        let pace = '';
        if (timings && timings.prompt_per_second && timings.predicted_per_second) {
          lastPace = { read: Math.round(timings.prompt_per_second * 0.75), write: (timings.predicted_per_second * 0.75).toFixed(1) };
          pace = ' It read about ' + lastPace.read + ' words a second and wrote about ' + lastPace.write + '.';
        }
        setStatus(box, 'Answered in ' + secs + ' seconds from ' + used + ' sources.' + pace + ' Check the sources before relying on it.');
        return finish();
      } catch (e) {
        if (looped) continue;
        if (stopped) { setStatus(box, 'Stopped. '); addTryAgain(box, question); return finish(); }
        const dropped = !e.fatal && (ctl.dropped || e.dropped || e.name === 'TypeError');
        if (dropped && retries < 3) {
          retries++;
          textStarted = false;
          setStatus(box, 'The connection to the AI dropped. Picking up again…', true);
          continue;
        }
        const msg = dropped ? 'the connection to the AI kept dropping' : e.message;
        setStatus(box, escapeHTML('The AI could not answer (' + msg + '). The sources below are still the search results.') + ' ');
        addTryAgain(box, question);
        return finish();
      }
    }
  }

  /* --- Start-up ---------------------------------------------------- */
  async function detectMode() {
    try {
      const s = await fetchJSON('api/status', {}, 1500);
      if (s && typeof s === 'object' && 'docs' in s) { status = s; return 'drive'; }
    } catch (e) { /* not served by the library program */ }
    return 'public';
  }
  async function start() {
    $('#ask-form').addEventListener('submit', e => { e.preventDefault(); ask($('#question').value); });
    $('#back').addEventListener('click', back);
    $('#status-summary').addEventListener('click', () => {
      const open = document.querySelector('header').classList.toggle('open');
      $('#status-summary').setAttribute('aria-expanded', String(open));
    });
    if (window.matchMedia('(max-width: 759px)').matches) $('#question').placeholder = 'Ask a question';
    $('#mesh-text').addEventListener('keydown', e => { if (e.key === 'Enter' && e.target.value.trim()) sendMesh(e.target.value); });
    for (const b of $$('[data-theme-choice]')) b.addEventListener('click', () => { store.set('ka-theme', b.dataset.themeChoice); applyTheme(); });
    for (const ex of $$('#examples [data-q]')) ex.addEventListener('click', () => ask(ex.dataset.q));
    bindTicks();
    bindShelves();
    bindPhotos();
    drawRecent();
    $('#recent-list').addEventListener('click', e => { const b = e.target.closest('button[data-q]'); if (b) ask(b.dataset.q); });
    $('#recent-clear').addEventListener('click', () => { store.set('ka-recent', []); drawRecent(); });
    $('#books-filter').addEventListener('input', filterBooks);
    applyTheme();
    setupKeyboard();
    window.addEventListener('scroll', () => { clearTimeout(window.__scrollT); window.__scrollT = setTimeout(saveScroll, 300); });
    mode = await detectMode();
    document.body.dataset.mode = mode;
    if (mode === 'drive') {
      $('#tagline').textContent = 'Running from the library drive — nothing here needs the internet.';
      $('#in-w-label').textContent = 'Wikipedia & archives';
      setInterval(refreshStatus, 5000);
      drawStatusBar();
      drawMaps();
      drawEncyclopedias();
      const s = document.createElement('script');
      s.src = '/print.js';
      s.onerror = () => s.remove();
      document.head.appendChild(s);
      probeOptional();
      loadSettings();
    }
    if (mode !== 'drive') $('#map-state').textContent = 'The offline map lives on a library drive: open the library from its drive to use it.';
    loadBooks();
    bindTryAgain();
    restoreAnswers();
    const first = (location.hash || '').slice(1);
    // The welcome screen, once, for a first visit to the website edition.
    const welcome = mode !== 'drive' && !first && !store.get('cairn-welcomed', false);
    show(welcome ? 'welcome' : mode === 'drive' ? 'home' : (first || 'home'), { fromHistory: true });
    if (first && first !== 'home') {
      // A deep link opens on top of Home, so that Back leads there.
      history.replaceState({ screen: 'home' }, '', '#home');
      show(first);
    }
    const saved = tabStore.get('ka-scroll', null);
    if (saved && saved.hash === location.hash) window.scrollTo(0, saved.y || 0);
    const q = new URLSearchParams(location.search).get('q');
    if (q) { $('#question').value = q; ask(q); }
  }
  start();
})();
