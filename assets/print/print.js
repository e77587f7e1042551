/* The print button. The library adds this script to every page it serves:
 * guides, encyclopedia articles, e-book chapters and the app itself. It
 * turns what is on the page into a print job for the receipt printer
 * (blocks of text and pictures), shows the preview the library draws
 * ("/api/print"), and prints it ("/api/print?go=1"). Book pages (PDF) are
 * printed as their words from the search index ("/api/pagetext") or as
 * pictures, drawn here with PDF.js when the library has it ("/pdfjs/") or by
 * the library ("/api/pagepicture").
 *
 * Choices are kept in the browser under "ka-print-..." keys. Other scripts
 * can use window.kaPrint: open(kind, context) and pageJob(what, options). */
(function () {
  'use strict';
  if (!/^https?:$/.test(location.protocol) || window.kaPrint) return;

  /* --- Small helpers ---------------------------------------------------- */
  const store = {
    get(k, d) { try { const v = localStorage.getItem('ka-print-' + k); return v === null ? d : v; } catch (e) { return d; } },
    set(k, v) { try { localStorage.setItem('ka-print-' + k, String(v)); } catch (e) { /* private mode */ } },
  };
  const DEFAULT_SIZES = [
    { key: 'tiny', label: 'Tiny', cols: 76 }, { key: 'small', label: 'Small', cols: 64 },
    { key: 'medium', label: 'Medium', cols: 48 }, { key: 'large', label: 'Large', cols: 38 },
  ];
  const esc = s => String(s).replace(/[&<>"']/g, c => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
  const el = (tag, attrs, html) => {
    const e = document.createElement(tag);
    for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
    if (html !== undefined) e.innerHTML = html;
    return e;
  };
  const clamp = (v, lo, hi, d) => { v = parseInt(v, 10); return isNaN(v) ? d : Math.min(hi, Math.max(lo, v)); };

  // A book (PDF) address under /lib/, with the page from "#page=N" (1 when absent).
  function bookOf(href) {
    let u;
    try { u = new URL(href, location.href); } catch (e) { return null; }
    if (u.origin !== location.origin || !u.pathname.startsWith('/lib/') || !/\.pdf$/i.test(u.pathname)) return null;
    const m = /(?:^#|&)page=(\d+)/.exec(u.hash);
    return { path: u.pathname, page: m ? Math.max(1, parseInt(m[1], 10)) : 1 };
  }

  /* --- Styles ----------------------------------------------------------- */
  const CSS = `
.kp-btn{font:600 14px/1.2 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:#0b6b62;background:#fff;border:1px solid #cfc6b6;border-radius:8px;padding:5px 10px;cursor:pointer;margin:0 0 0 6px}
.kp-btn.kp-small{padding:1px 6px;font-size:12px;font-weight:500}
.kp-float{position:fixed;right:16px;bottom:16px;z-index:2147483000;border-radius:999px;padding:10px 18px;box-shadow:0 2px 10px rgba(0,0,0,.25);font-size:16px;margin:0}
.kp-root{position:fixed;inset:0;z-index:2147483001;background:rgba(20,18,14,.45);display:flex;align-items:flex-start;justify-content:center;overflow:auto;padding:12px 8px;box-sizing:border-box}
.kp-card{background:#fffdf8;color:#1d1d1d;border-radius:14px;box-shadow:0 8px 30px rgba(0,0,0,.3);width:100%;max-width:460px;padding:14px 16px 16px;box-sizing:border-box;font:15px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;text-align:left}
.kp-card *{box-sizing:border-box}
.kp-head{display:flex;align-items:center;justify-content:space-between;gap:8px;margin:0 0 8px}
.kp-head h2{font:700 17px/1.3 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;margin:0}
.kp-x{border:0;background:none;font-size:24px;line-height:1;cursor:pointer;color:#555;padding:2px 6px}
.kp-row{margin:10px 0}
.kp-label{font-weight:600;font-size:13px;color:#555;margin:0 0 4px;display:block}
.kp-sizes{display:grid;grid-template-columns:repeat(4,1fr);gap:6px}
.kp-sizes button{border:1px solid #cfc6b6;background:#fff;border-radius:8px;padding:6px 2px;cursor:pointer;font:600 14px system-ui,sans-serif;color:#1d1d1d}
.kp-sizes button small{display:block;font-weight:400;font-size:11px;color:#666}
.kp-sizes button[aria-pressed=true]{background:#0b6b62;border-color:#0b6b62;color:#fff}
.kp-sizes button[aria-pressed=true] small{color:#d9f1ee}
.kp-choice{display:flex;align-items:center;gap:8px;margin:4px 0;cursor:pointer}
.kp-choice input{width:18px;height:18px;margin:0}
.kp-inline{display:flex;flex-wrap:wrap;gap:10px;align-items:center}
.kp-inline input[type=number]{width:5.5em;padding:4px 6px;font:inherit;border:1px solid #cfc6b6;border-radius:6px}
.kp-inline select{padding:4px;font:inherit;border:1px solid #cfc6b6;border-radius:6px;background:#fff}
.kp-preview{margin:12px 0 6px;border:1px solid #e5ddcf;border-radius:8px;background:#f4f1ea;max-height:55vh;overflow:auto;text-align:center;min-height:60px}
.kp-preview img{width:384px;max-width:100%;image-rendering:pixelated;display:block;margin:0 auto;background:#fff;cursor:zoom-in}
.kp-preview.kp-zoom img{width:768px;max-width:none;cursor:zoom-out}
.kp-wait{padding:20px;color:#666}
.kp-info{font-size:14px;color:#333;margin:4px 0}
.kp-warn{margin:6px 0;padding:0;list-style:none}
.kp-warn li{background:#fff4d6;border:1px solid #ecd28a;border-radius:8px;padding:6px 9px;margin:4px 0;font-size:14px}
.kp-actions{display:flex;flex-wrap:wrap;gap:10px;align-items:center;justify-content:space-between;margin-top:10px}
.kp-go{font:700 16px system-ui,sans-serif;background:#0b6b62;color:#fff;border:0;border-radius:10px;padding:10px 22px;cursor:pointer}
.kp-go[disabled]{background:#9bb8b4;cursor:not-allowed}
.kp-save{color:#0b6b62;font-weight:600}
.kp-msg{font-size:14px;margin:8px 0 0}
.kp-msg.kp-bad{color:#a11d1d}
.kp-msg.kp-good{color:#0b6b62}
@media (prefers-color-scheme:dark){
.kp-card{background:#1c1914;color:#e8e2d6}
.kp-label,.kp-x,.kp-sizes button small{color:#b8ae9c}
.kp-sizes button,.kp-inline select,.kp-inline input[type=number],.kp-btn{background:#26221b;color:#e8e2d6;border-color:#3b3427}
.kp-btn{color:#6fd3c7}
.kp-preview{background:#26221b;border-color:#3b3427}
.kp-info{color:#e8e2d6}
.kp-warn li{background:#3a3018;border-color:#6b5a2a;color:#f3e6c0}
.kp-save{color:#6fd3c7}
.kp-msg.kp-bad{color:#ff9a9a}.kp-msg.kp-good{color:#6fd3c7}
}`;
  function addStyle() {
    if (document.getElementById('kp-style')) return;
    const s = el('style', { id: 'kp-style' });
    s.textContent = CSS;
    (document.head || document.documentElement).appendChild(s);
  }

  /* --- Pages to blocks -------------------------------------------------- */
  // What never prints: code, controls, navigation, contents lists, footnote
  // marks, edit links, boxes marked noprint, the archive server's toolbar
  // and this script's own elements.
  const SKIP = 'script,style,button,template,noscript,nav,select,textarea,input:not([type=checkbox]),[role=navigation],' +
    '.toc,#toc,.mw-editsection,sup.reference,.reference,.noprint,.navbox,.vertical-navbox,.metadata,.kiwix,' +
    '#kiwixtoolbar,.ka-bar,.kp-root,.kp-btn,.kp-float,[hidden],[aria-hidden=true]';
  const BLOCK = new Set(['P', 'DIV', 'SECTION', 'ARTICLE', 'MAIN', 'HEADER', 'FOOTER', 'ASIDE', 'FIGURE', 'FIGCAPTION',
    'BLOCKQUOTE', 'PRE', 'UL', 'OL', 'LI', 'DL', 'DT', 'DD', 'TABLE', 'THEAD', 'TBODY', 'TFOOT', 'TR', 'H1', 'H2', 'H3',
    'H4', 'H5', 'H6', 'HR', 'DETAILS', 'SUMMARY', 'FORM', 'FIELDSET', 'CENTER', 'ADDRESS', 'IMG', 'BODY', 'CAPTION']);
  const LEAVE_SECTIONS = new Set(['pictures & diagrams', 'related guides', 'contents', 'references', 'notes',
    'external links', 'further reading', 'see also', 'sources', 'bibliography']);
  const LEAVE_PARAS = /^(Go deeper|More pictures|Pictures:|See also)/;

  function skipped(e) { return e.nodeType === 1 && e.matches(SKIP); }
  function isBlock(n) { return n.nodeType === 1 && BLOCK.has(n.tagName); }
  function hasBlock(e) {
    for (const c of e.children) if (!skipped(c) && (isBlock(c) || hasBlock(c))) return true;
    return false;
  }
  function isLibraryBookLink(a) {
    const href = a.getAttribute('href') || '';
    return /^\/lib\/|^\/kiwix\//.test(href) && /\.(pdf|epub)(#|\?|$)/i.test(href) || !!bookOf(href);
  }

  // Emoji gone, empty brackets and stray separators before punctuation gone,
  // runs of spaces made one.
  function tidy(s, pre) {
    s = s.replace(/[\p{Extended_Pictographic}\u{1F1E6}-\u{1F1FF}\uFE0F\u200D\u20E3]/gu, '');
    if (pre) return s.replace(/[ \t]+$/gm, '').replace(/^\n+|\n+$/g, '');
    s = s.replace(/\(\s*\)|\[\s*\]|\{\s*\}/g, '');
    s = s.replace(/\s*[·•|–—-]+\s*(?=[.,;:!?)\]])/g, '');
    s = s.replace(/\s+([.,;:!?)\]])/g, '$1');
    return s.replace(/\s+/g, ' ').trim().replace(/\uE001/g, '[x]').replace(/\uE000/g, '[ ]');
  }

  // The text of inline content: line breaks as spaces (line ends in pre),
  // checkboxes as [x] or [ ], links to library books only with references.
  function inlineText(node, opts, pre, out) {
    out = out || [];
    for (const n of node.childNodes) {
      if (n.nodeType === 3) { out.push(n.data); continue; }
      if (n.nodeType !== 1) continue;
      // Marks kept apart from the tidying (which drops empty brackets).
      if (n.tagName === 'INPUT' && n.type === 'checkbox') { out.push(n.checked ? '\uE001 ' : '\uE000 '); continue; }
      if (skipped(n)) continue;
      if (n.tagName === 'BR') { out.push(pre ? '\n' : ' '); continue; }
      if (n.tagName === 'IMG') continue;
      if (n.tagName === 'A' && !opts.refs && isLibraryBookLink(n)) continue;
      if (isBlock(n)) out.push(' ');
      inlineText(n, opts, pre, out);
      if (isBlock(n)) out.push(' ');
    }
    return out.join('');
  }

  function pushText(blocks, t, text, extra) {
    const x = tidy(text, t === 'pre');
    if (!x) return;
    blocks.push(Object.assign({ t, x }, extra || {}));
  }

  function pushImages(e, blocks, opts) {
    if (!opts.pictures) return;
    const imgs = e.tagName === 'IMG' ? [e] : [...e.querySelectorAll('img')];
    for (const img of imgs) if (!img.closest(SKIP)) blocks.push({ t: 'img', el: img });
  }

  function listBlocks(list, depth, blocks, opts) {
    let n = list.tagName === 'OL' ? (parseInt(list.getAttribute('start'), 10) || 1) : 0;
    for (const li of list.children) {
      if (li.tagName !== 'LI' || skipped(li)) continue;
      const own = li.cloneNode(true);
      for (const sub of own.querySelectorAll('ul,ol')) sub.remove();
      const text = inlineText(own, opts, false);
      if (tidy(text)) blocks.push({ t: 'li', x: (n ? n + '. ' : '') + tidy(text), d: depth, src: li });
      if (n) n++;
      for (const sub of li.querySelectorAll(':scope > ul, :scope > ol, :scope > div > ul, :scope > div > ol'))
        listBlocks(sub, depth + 1, blocks, opts);
      pushImages(own, blocks, opts);
    }
  }

  function tableBlocks(table, blocks, opts) {
    for (const tr of table.rows) {
      if (tr.closest('table') !== table || skipped(tr)) continue;
      const cells = [...tr.cells].map(c => tidy(inlineText(c, opts, false)));
      if (!cells.some(Boolean)) continue;
      const head = (tr.parentElement && tr.parentElement.tagName === 'THEAD') || [...tr.cells].every(c => c.tagName === 'TH');
      blocks.push({ t: 'row', cells, head, src: tr });
    }
  }

  function visit(e, blocks, opts) {
    if (skipped(e)) return;
    const tag = e.tagName;
    if (/^H[1-6]$/.test(tag)) return pushText(blocks, tag.toLowerCase(), inlineText(e, opts, false), { src: e });
    if (tag === 'UL' || tag === 'OL') return listBlocks(e, 0, blocks, opts);
    if (tag === 'PRE') return pushText(blocks, 'pre', inlineText(e, opts, true), { src: e });
    if (tag === 'HR') return blocks.push({ t: 'hr', src: e });
    if (tag === 'TABLE') return tableBlocks(e, blocks, opts);
    if (tag === 'IMG') return pushImages(e, blocks, opts);
    if (tag === 'BLOCKQUOTE') { pushText(blocks, 'q', inlineText(e, opts, false), { src: e }); return pushImages(e, blocks, opts); }
    if (tag === 'DL') {
      for (const c of e.children) {
        if (c.tagName === 'DT') pushText(blocks, 'h4', inlineText(c, opts, false), { src: c });
        else if (c.tagName === 'DD') { if (hasBlock(c)) visitChildren(c, blocks, opts); else pushText(blocks, 'p', inlineText(c, opts, false), { src: c }); }
      }
      return;
    }
    if (!hasBlock(e)) {
      const text = inlineText(e, opts, false);
      if (!(opts.dropRefParas && LEAVE_PARAS.test(tidy(text)))) pushText(blocks, 'p', text, { src: e });
      return pushImages(e, blocks, opts);
    }
    visitChildren(e, blocks, opts);
  }

  // Block children in order; inline runs between them become paragraphs.
  function visitChildren(e, blocks, opts) {
    let run = null;
    const flush = () => {
      if (!run) return;
      const text = inlineText(run, opts, false);
      if (!(opts.dropRefParas && LEAVE_PARAS.test(tidy(text)))) pushText(blocks, 'p', text, { src: run.firstChild && run.__from });
      pushImages(run, blocks, opts);
      run = null;
    };
    for (const n of e.childNodes) {
      if (n.nodeType === 1 && skipped(n)) continue;
      if (n.nodeType === 1 && (isBlock(n) || hasBlock(n))) {
        flush();
        visit(n, blocks, opts);
      } else if (n.nodeType === 1 || (n.nodeType === 3 && n.data.trim())) {
        if (!run) { run = document.createElement('div'); run.__from = n; }
        run.appendChild(n.cloneNode(true));
      }
    }
    flush();
  }

  function mainPart() {
    for (const sel of ['.wrap', '#mw-content-text', '#content', 'main', 'article']) {
      const m = document.querySelector(sel);
      if (m && !skipped(m)) return m;
    }
    return document.body;
  }
  function pageTitle() {
    const h1 = document.querySelector('h1');
    const t = h1 ? tidy(h1.textContent) : '';
    return t || tidy(document.title || '');
  }
  const level = b => /^h[1-6]$/.test(b.t) ? Number(b.t[1]) : 0;

  // Leaves out the sections (below the page's title) that are lists of
  // references, pictures and links.
  function dropReferenceSections(blocks) {
    const out = [];
    let skipAt = 0;
    for (const b of blocks) {
      const l = level(b);
      if (skipAt && l && l <= skipAt) skipAt = 0;
      if (!skipAt && l >= 2 && LEAVE_SECTIONS.has(b.x.toLowerCase())) { skipAt = l; continue; }
      if (!skipAt) out.push(b);
    }
    return out;
  }

  // The section being read: the last heading (h2 to h6) whose top is at or
  // above a third of the window, else the first; it runs to the next heading
  // of the same or a higher level.
  function sectionHeading(root) {
    const hs = [...root.querySelectorAll('h2,h3,h4,h5,h6')].filter(h => !skipped(h) && !h.closest(SKIP));
    if (!hs.length) return null;
    let pick = null;
    for (const h of hs) if (h.getBoundingClientRect().top <= window.innerHeight / 3) pick = h;
    return pick || hs[0];
  }

  // A copy of what is selected on the page, or null.
  function selectedCopy() {
    const s = window.getSelection && window.getSelection();
    if (!s || !s.rangeCount || String(s).trim().length <= 2) return null;
    const box = document.createElement('div');
    for (let i = 0; i < s.rangeCount; i++) box.appendChild(s.getRangeAt(i).cloneContents());
    box.__text = String(s);
    return box;
  }

  // what: "section", "page" or "selection" (of the copy given, else of the
  // page's selection now); options: refs, pictures.
  function pageBlocks(what, options, copy) {
    const opts = { refs: !!options.refs, pictures: !!options.pictures, dropRefParas: !options.refs };
    let blocks = [];
    let title = pageTitle();
    if (what === 'selection') {
      const box = copy || selectedCopy();
      if (box) {
        visitChildren(box, blocks, opts);
        if (!blocks.length) pushText(blocks, 'p', box.__text || '');
      }
    } else {
      const root = mainPart();
      visit(root, blocks, opts);
      if (what === 'page') {
        title = '';
        if (!opts.refs) blocks = dropReferenceSections(blocks);
      } else {
        const h = sectionHeading(root);
        const at = h ? blocks.findIndex(b => b.src === h) : -1;
        if (at >= 0) {
          const l = level(blocks[at]);
          let end = at + 1;
          while (end < blocks.length && !(level(blocks[end]) && level(blocks[end]) <= l)) end++;
          blocks = blocks.slice(at, end);
        }
      }
    }
    return { title, blocks };
  }

  /* --- Pictures ---------------------------------------------------------- */
  // A picture drawn on white, at most 768 pixels wide, as a PNG address.
  async function pictureData(img) {
    try {
      if (!img.complete || !img.naturalWidth) await img.decode();
      const w = Math.min(768, img.naturalWidth), h = Math.max(1, Math.round(img.naturalHeight * w / img.naturalWidth));
      const c = document.createElement('canvas');
      c.width = w; c.height = h;
      const g = c.getContext('2d');
      g.fillStyle = '#fff'; g.fillRect(0, 0, w, h);
      g.drawImage(img, 0, 0, w, h);
      return c.toDataURL('image/png');
    } catch (e) { return null; }
  }
  async function withPictures(blocks) {
    const out = [];
    for (const b of blocks) {
      const c = Object.assign({}, b);
      delete c.src;
      if (c.t === 'img') {
        const data = c.el ? await pictureData(c.el) : null;
        delete c.el;
        if (data) c.data = data; else c.src = 'unreadable';
      }
      out.push(c);
    }
    return out;
  }

  /* --- Book pages -------------------------------------------------------- */
  async function pageText(path, from, to) {
    const r = await fetch('/api/pagetext?path=' + encodeURIComponent(path) + '&page=' + from + '&to=' + to);
    if (!r.ok) throw new Error(r.status === 404 ? 'The library has no words for this book.' : 'The page text could not be read.');
    return r.json();
  }

  let pdfjs = null;
  async function loadPdfjs() {
    if (pdfjs === null) {
      try {
        const m = await import('/pdfjs/pdf.min.mjs');
        m.GlobalWorkerOptions.workerSrc = '/pdfjs/pdf.worker.min.mjs';
        pdfjs = m;
      } catch (e) { pdfjs = false; }
    }
    return pdfjs;
  }
  const pieceName = (col, row, cols, rows) => String.fromCharCode(65 + col) + (rows > 1 ? String(row + 1) : '');

  // Each page as strips x pieces pictures: drawn here with PDF.js, or by the library.
  async function bookPictures(book, from, to, cols, rows, notes) {
    const blocks = [];
    let doc = null;
    const lib = await loadPdfjs();
    if (lib) {
      try { doc = await lib.getDocument({ url: book.path }).promise; } catch (e) { doc = null; }
    }
    for (let p = from; p <= to; p++) {
      if (doc && p > doc.numPages) { notes.push('This book has only ' + doc.numPages + ' pages.'); break; }
      const many = cols * rows > 1;
      let pieces = null;
      if (doc) {
        try {
          const page = await doc.getPage(p);
          const scale = Math.min(4, 576 * cols / page.getViewport({ scale: 1 }).width);
          const vp = page.getViewport({ scale });
          const c = document.createElement('canvas');
          c.width = Math.ceil(vp.width); c.height = Math.ceil(vp.height);
          const g = c.getContext('2d');
          g.fillStyle = '#fff'; g.fillRect(0, 0, c.width, c.height);
          await page.render({ canvasContext: g, viewport: vp }).promise;
          pieces = [];
          for (let col = 0; col < cols; col++) for (let row = 0; row < rows; row++) {
            const x0 = Math.floor(c.width * col / cols), x1 = Math.floor(c.width * (col + 1) / cols);
            const y0 = Math.floor(c.height * row / rows), y1 = Math.floor(c.height * (row + 1) / rows);
            const pc = document.createElement('canvas');
            pc.width = x1 - x0; pc.height = y1 - y0;
            pc.getContext('2d').drawImage(c, x0, y0, pc.width, pc.height, 0, 0, pc.width, pc.height);
            pieces.push({ col, row, data: pc.toDataURL('image/png') });
          }
        } catch (e) { pieces = null; }
      }
      if (!pieces) {
        pieces = [];
        for (let col = 0; col < cols; col++) for (let row = 0; row < rows; row++) {
          const r = await fetch('/api/pagepicture?path=' + encodeURIComponent(book.path) + '&page=' + p + '&cols=' + cols +
            '&rows=' + rows + '&tile=' + (col * rows + row));
          if (!r.ok) throw new Error((await r.text()).trim() || 'The page could not be drawn.');
          const blob = await r.blob();
          const data = await new Promise(ok => { const f = new FileReader(); f.onload = () => ok(f.result); f.readAsDataURL(blob); });
          pieces.push({ col, row, data });
        }
      }
      for (const pc of pieces) {
        if (many || to > from) blocks.push({ t: 'h4', x: 'Page ' + p + (many ? ', piece ' + pieceName(pc.col, pc.row, cols, rows) : '') });
        blocks.push({ t: 'img', data: pc.data });
      }
    }
    return blocks;
  }

  async function bookJob(book, o, notes) {
    let from = Math.max(1, o.from), to = Math.max(from, o.to);
    const title = book.title || decodeURIComponent(book.path.split('/').pop()).replace(/\.pdf$/i, '');
    if (o.how === 'pictures') {
      to = Math.min(to, from + 9);
      const t = await pageText(book.path, from, from).catch(() => null);
      if (t && t.count && from > t.count) { notes.push('This book has only ' + t.count + ' pages.'); return { title: '', blocks: [] }; }
      if (t && t.count) to = Math.min(to, t.count);
      const blocks = [{ t: 'h3', x: (t && t.title || title) + ', ' + (to > from ? 'pp. ' + from + '–' + to : 'p. ' + from) }];
      return { title: '', blocks: blocks.concat(await bookPictures(book, from, to, o.cols, o.rows, notes)) };
    }
    const t = await pageText(book.path, from, Math.min(to, from + 19));
    if (t.count && from > t.count) { notes.push('This book has only ' + t.count + ' pages.'); return { title: '', blocks: [] }; }
    const pages = t.pages.filter(p => !t.count || p.page <= t.count);
    const last = pages.length ? pages[pages.length - 1].page : from;
    if (t.count && to > t.count) notes.push('This book has only ' + t.count + ' pages.');
    const blocks = [{ t: 'h3', x: t.title + ', ' + (last > from ? 'pp. ' + from + '–' + last : 'p. ' + from) }];
    for (const p of pages) {
      if (pages.length > 1) blocks.push({ t: 'h4', x: 'Page ' + p.page });
      blocks.push({ t: 'p', x: p.text || 'Page ' + p.page + ' has no words in the library\'s index: print it as a picture instead.' });
    }
    return { title: '', blocks };
  }

  /* --- Answers ----------------------------------------------------------- */
  async function answerJob(box, o) {
    const opts = { refs: !!o.refs, pictures: !!o.pictures, dropRefParas: false };
    const title = tidy((box.querySelector('.question') || {}).textContent || box.dataset.question || '');
    const blocks = [];
    const text = box.querySelector('.answer-text') || box;
    visitChildren(text, blocks, opts);
    const items = [...box.querySelectorAll('.sources li')];
    if (o.refs && items.length) {
      blocks.push({ t: 'h3', x: 'Sources' });
      items.forEach((li, i) => {
        const a = li.querySelector('a');
        const where = (li.querySelector('small') || {}).textContent || '';
        blocks.push({ t: 'li', x: (i + 1) + '. ' + tidy(a ? a.textContent : '') + (where.trim() ? ' (' + tidy(where) + ')' : ''), d: 0 });
      });
    }
    if (o.bookPages) {
      // The book pages the answer cites, else its sources in order; six at most.
      const cited = [...new Set([...text.querySelectorAll('a.cite')].map(a => a.dataset.src || (a.getAttribute('href') || '').slice(1)))];
      const lis = cited.length ? cited.map(id => document.getElementById(id)).filter(Boolean) : items;
      const seen = new Set();
      for (const li of lis) {
        const a = li.querySelector('a');
        const b = a && bookOf(a.getAttribute('href'));
        if (!b || seen.has(b.path + '#' + b.page) || seen.size >= 6) continue;
        seen.add(b.path + '#' + b.page);
        try {
          const t = await pageText(b.path, b.page, b.page);
          blocks.push({ t: 'h3', x: t.title + ', p. ' + b.page }, { t: 'p', x: t.text || '(no words on this page)' });
        } catch (e) { /* a page the index does not hold is left out */ }
      }
    }
    return { title, blocks };
  }

  /* --- The panel --------------------------------------------------------- */
  let sizes = null, printer = null;
  async function loadPrinter() {
    try {
      const r = await fetch('/api/printer');
      const v = await r.json();
      printer = v;
      sizes = Array.isArray(v.sizes) && v.sizes.length ? v.sizes : DEFAULT_SIZES;
    } catch (e) {
      printer = { found: false, rollMM: 8500 };
      sizes = DEFAULT_SIZES;
    }
  }

  function lengthText(mm, rollMM) {
    const inches = mm / 25.4;
    const imperial = inches >= 12 ? (inches / 12).toFixed(1) + ' ft' : inches.toFixed(1) + ' in';
    const metric = mm >= 1000 ? (mm / 1000).toFixed(2) + ' m' : (mm / 10).toFixed(1) + ' cm';
    const roll = mm / (rollMM || 8500) * 100;
    return imperial + ' (' + metric + ') of paper, ' + (roll < 0.1 ? 'under 0.1' : roll.toFixed(1)) + '% of a roll';
  }

  let panel = null;
  function close() {
    if (panel) { panel.root.remove(); panel = null; }
    document.removeEventListener('keydown', onKey);
  }
  function onKey(e) { if (e.key === 'Escape') close(); }

  // kind: "page", "answer" (context: the answer's element) or "book"
  // (context: {path, page, title}).
  async function open(kind, context) {
    close();
    addStyle();
    // The selection is copied now: clicking in the panel may clear it.
    const copy = kind === 'page' ? selectedCopy() : null;
    const selected = copy ? copy.__text.trim() : '';
    const root = el('div', { class: 'kp-root', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Print on the receipt printer' });
    const card = el('div', { class: 'kp-card' });
    root.appendChild(card);
    card.innerHTML = '<div class="kp-head"><h2>Print on the receipt printer</h2><button type="button" class="kp-x" aria-label="Close">&times;</button></div>' +
      '<div class="kp-body"><p class="kp-wait">Asking the printer…</p></div>';
    root.addEventListener('click', e => { if (e.target === root) close(); });
    card.querySelector('.kp-x').onclick = close;
    document.addEventListener('keydown', onKey);
    document.body.appendChild(root);
    const me = panel = { root, kind, context, copy, seq: 0, timer: 0, job: null };
    await loadPrinter();
    if (panel !== me) return;

    const size = store.get('size', 'small');
    const book = kind === 'book' ? context : null;
    let html = '<div class="kp-row"><span class="kp-label">Size</span><div class="kp-sizes">' +
      sizes.map(s => '<button type="button" data-size="' + esc(s.key) + '" aria-pressed="' + (s.key === size) + '">' +
        esc(s.label || s.key) + '<small>' + esc(s.cols) + '/line</small></button>').join('') + '</div></div>';
    if (kind === 'page') {
      const what = selected.length > 2 ? 'selection' : store.get('what', 'section');
      html += '<div class="kp-row"><span class="kp-label">What to print</span>' +
        '<label class="kp-choice"><input type="radio" name="kp-what" value="section"' + (what === 'section' ? ' checked' : '') + '> This section</label>' +
        '<label class="kp-choice"><input type="radio" name="kp-what" value="page"' + (what === 'page' ? ' checked' : '') + '> Whole page</label>' +
        (selected.length > 2 ? '<label class="kp-choice"><input type="radio" name="kp-what" value="selection" checked> The text you selected</label>' : '') +
        '</div>';
    }
    if (book) {
      const how = store.get('how', 'words');
      html += '<div class="kp-row"><span class="kp-label">Pages</span><div class="kp-inline">' +
        '<label>From <input type="number" min="1" name="kp-from" value="' + book.page + '"></label>' +
        '<label>to <input type="number" min="1" name="kp-to" value="' + book.page + '"></label></div></div>' +
        '<div class="kp-row"><span class="kp-label">How</span>' +
        '<label class="kp-choice"><input type="radio" name="kp-how" value="words"' + (how !== 'pictures' ? ' checked' : '') + '> The words, re-flowed to fit the paper</label>' +
        '<label class="kp-choice"><input type="radio" name="kp-how" value="pictures"' + (how === 'pictures' ? ' checked' : '') + '> A picture of each page</label>' +
        '<div class="kp-inline kp-grid"' + (how === 'pictures' ? '' : ' hidden') + '>' +
        '<label>Strips across <select name="kp-cols">' + [1, 2, 3, 4].map(n => '<option' + (n === clamp(store.get('cols', 1), 1, 4, 1) ? ' selected' : '') + '>' + n + '</option>').join('') + '</select></label>' +
        '<label>Pieces per strip <select name="kp-rows">' + [1, 2, 3, 4].map(n => '<option' + (n === clamp(store.get('rows', 1), 1, 4, 1) ? ' selected' : '') + '>' + n + '</option>').join('') + '</select></label>' +
        '</div></div>';
    } else {
      html += '<div class="kp-row">' +
        '<label class="kp-choice"><input type="checkbox" name="kp-pictures"' + (store.get('pictures', '1') === '1' ? ' checked' : '') + '> Pictures</label>' +
        '<label class="kp-choice"><input type="checkbox" name="kp-refs"' + (store.get('refs', '0') === '1' ? ' checked' : '') + '> Book page references</label>' +
        (kind === 'answer' ? '<label class="kp-choice"><input type="checkbox" name="kp-bookpages"> The book pages it used (text)</label>' : '') +
        '</div>';
    }
    html += '<div class="kp-preview"><p class="kp-wait">Making the preview…</p></div>' +
      '<p class="kp-info"></p><ul class="kp-warn"></ul>' +
      '<div class="kp-actions"><a class="kp-save" download="print.png" hidden>Save the picture</a>' +
      '<button type="button" class="kp-go" disabled>Print</button></div><p class="kp-msg" role="status"></p>';
    card.querySelector('.kp-body').innerHTML = html;

    const q = s => card.querySelector(s);
    for (const b of card.querySelectorAll('.kp-sizes button')) b.onclick = () => {
      for (const o of card.querySelectorAll('.kp-sizes button')) o.setAttribute('aria-pressed', String(o === b));
      store.set('size', b.dataset.size);
      schedule();
    };
    card.addEventListener('change', e => {
      const n = e.target.name;
      if (n === 'kp-what' && e.target.value !== 'selection') store.set('what', e.target.value);
      if (n === 'kp-how') { store.set('how', e.target.value); q('.kp-grid').hidden = e.target.value !== 'pictures'; }
      if (n === 'kp-cols') store.set('cols', e.target.value);
      if (n === 'kp-rows') store.set('rows', e.target.value);
      if (n === 'kp-pictures') store.set('pictures', e.target.checked ? '1' : '0');
      if (n === 'kp-refs') store.set('refs', e.target.checked ? '1' : '0');
      schedule();
    });
    card.addEventListener('input', e => { if (e.target.type === 'number') schedule(); });
    q('.kp-preview').addEventListener('click', () => q('.kp-preview').classList.toggle('kp-zoom'));
    q('.kp-go').onclick = () => print(me);
    if (!printer.found) {
      q('.kp-msg').textContent = 'No printer is connected. Plug the printer\'s USB cable into this computer and switch the printer on. You can still save the picture.';
    }
    schedule(0);
  }

  function options(p) {
    const c = p.root;
    const val = n => { const e = c.querySelector('[name="' + n + '"]:checked') || c.querySelector('[name="' + n + '"]'); return e ? e.value : ''; };
    const on = n => { const e = c.querySelector('[name="' + n + '"]'); return !!(e && e.checked); };
    const pressed = c.querySelector('.kp-sizes button[aria-pressed=true]');
    return {
      size: pressed ? pressed.dataset.size : 'small',
      what: val('kp-what') || 'section',
      pictures: on('kp-pictures'), refs: on('kp-refs'), bookPages: on('kp-bookpages'),
      from: clamp(val('kp-from'), 1, 1e6, 1), to: clamp(val('kp-to'), 1, 1e6, 1),
      how: val('kp-how') || 'words', cols: clamp(val('kp-cols'), 1, 4, 1), rows: clamp(val('kp-rows'), 1, 4, 1),
    };
  }

  async function buildJob(p, o, notes) {
    let made;
    if (p.kind === 'book') made = await bookJob(p.context, o, notes);
    else if (p.kind === 'answer') made = await answerJob(p.context, o);
    else made = pageBlocks(o.what, o, p.copy);
    return { size: o.size, title: made.title, blocks: await withPictures(made.blocks), pictures: p.kind === 'book' || !!o.pictures };
  }

  function schedule(delay) {
    const p = panel;
    if (!p) return;
    clearTimeout(p.timer);
    p.waiting = true;
    p.root.dataset.busy = '1';  // until the preview of this change is shown
    p.timer = setTimeout(() => preview(p), delay === undefined ? 250 : delay);
  }

  async function preview(p) {
    const seq = ++p.seq;
    p.waiting = false;
    const c = p.root;
    const done = () => { if (seq === p.seq && !p.waiting) delete c.dataset.busy; };
    const box = c.querySelector('.kp-preview'), info = c.querySelector('.kp-info'), warn = c.querySelector('.kp-warn');
    const go = c.querySelector('.kp-go'), save = c.querySelector('.kp-save');
    go.disabled = true;
    const o = options(p);
    const notes = [];
    let job, v;
    try {
      job = await buildJob(p, o, notes);
      if (seq !== p.seq) return;
      const r = await fetch('/api/print', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(job) });
      if (!r.ok) throw new Error((await r.text()).trim() || 'The preview could not be made.');
      v = await r.json();
    } catch (e) {
      if (seq !== p.seq) return;
      box.innerHTML = '<p class="kp-wait"></p>';
      box.firstChild.textContent = e.message || String(e);
      info.textContent = '';
      warn.innerHTML = notes.map(n => '<li>' + esc(n) + '</li>').join('');
      save.hidden = true;
      done();
      return;
    }
    if (seq !== p.seq) return;  // a newer change is on its way
    p.job = job;
    box.innerHTML = '<img alt="Preview of the printout">';
    box.firstChild.src = v.png;
    save.href = v.png;
    save.hidden = !v.rows;
    const rollMM = (v.printer && v.printer.rollMM) || (printer && printer.rollMM) || 8500;
    info.textContent = v.rows ? lengthText(v.mm, rollMM) : 'Nothing to print here.';
    if (v.doses && v.doses.length && (o.size === 'tiny' || o.size === 'small'))
      notes.push('This print has amounts or doses, such as "' + String(v.doses[0]).replace(/[.,;:]+$/, '') + '". Check every number on the paper before you rely on it.' +
        (o.size === 'tiny' ? ' Tiny print is hard to read: print Small or Medium for doses.' : ''));
    if (v.badPictures > 0) notes.push(v.badPictures === 1 ? '1 picture cannot be printed.' : v.badPictures + ' pictures cannot be printed.');
    if (v.mm > 1500) notes.push('This is a long print: ' + lengthText(v.mm, rollMM) + '.');
    warn.innerHTML = notes.map(n => '<li>' + esc(n) + '</li>').join('');
    go.disabled = !(v.printer ? v.printer.found : printer.found) || !v.rows;
    done();
  }

  async function print(p) {
    const c = p.root, msg = c.querySelector('.kp-msg'), go = c.querySelector('.kp-go');
    if (!p.job) return;
    go.disabled = true;
    msg.className = 'kp-msg';
    msg.textContent = 'Printing…';
    try {
      const r = await fetch('/api/print?go=1', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(p.job) });
      const text = await r.text();
      let v = null;
      try { v = JSON.parse(text); } catch (e) { /* a plain-text error */ }
      if (!r.ok || !v || !v.ok) throw new Error((v && v.error) || text.trim() || 'The printer did not answer.');
      msg.className = 'kp-msg kp-good';
      msg.textContent = 'Sent to the printer: ' + lengthText(v.mm, (v.printer && v.printer.rollMM) || 8500) + '.';
    } catch (e) {
      msg.className = 'kp-msg kp-bad';
      msg.textContent = e.message || String(e);
    }
    go.disabled = false;
  }

  /* --- Buttons ----------------------------------------------------------- */
  function button(text, title, onclick, extra) {
    const b = el('button', { type: 'button', class: 'kp-btn' + (extra ? ' ' + extra : ''), title });
    b.textContent = text;
    b.addEventListener('click', e => { e.preventDefault(); e.stopPropagation(); onclick(); });
    return b;
  }

  function chatButtons() {
    for (const box of document.querySelectorAll('#answers .answer, #out .answer')) {
      const tools = box.querySelector('.answer-tools') || box;
      if (!tools.querySelector('.kp-answer')) tools.appendChild(button('Print this answer', 'Print this answer on the receipt printer', () => open('answer', box), 'kp-answer'));
    }
    for (const a of document.querySelectorAll('#answers .sources a, #out .sources a, #books a, #libout a')) {
      if (a.dataset.kp) continue;
      const b = bookOf(a.getAttribute('href'));
      if (!b) continue;
      a.dataset.kp = '1';
      const inList = !!a.closest('#books, #libout');
      b.title = tidy(a.textContent).replace(/\s·\s.*$/, '');
      a.after(button('Print', inList ? 'Print pages of this book' : 'Print page ' + b.page + ' of this book',
        () => open('book', b), inList ? '' : 'kp-small'));
    }
  }

  function pageButton() {
    const go = () => open('page');
    const nav = document.querySelector('.topnav');
    if (nav) {
      const a = el('a', { href: '#', class: 'kp-link' });
      a.textContent = 'Print';
      a.addEventListener('click', e => { e.preventDefault(); go(); });
      nav.appendChild(a);
      return;
    }
    const bar = document.querySelector('.ka-bar');
    if (bar) { bar.appendChild(button('Print', 'Print on the receipt printer', go, 'kp-bar')); return; }
    document.body.appendChild(button('Print', 'Print on the receipt printer', go, 'kp-float'));
  }

  function start() {
    addStyle();
    const chat = document.getElementById('answers') && document.getElementById('question') ||
      document.getElementById('out') && document.getElementById('q');
    if (chat) {
      chatButtons();
      let pending = false;
      new MutationObserver(() => {
        if (pending) return;
        pending = true;
        setTimeout(() => { pending = false; chatButtons(); }, 60);
      }).observe(document.body, { childList: true, subtree: true });
    } else {
      pageButton();
    }
  }

  window.kaPrint = {
    open,
    // The job for this page: what is "section", "page" or "selection";
    // options: size, refs, pictures.
    async pageJob(what, opts) {
      const o = opts || {};
      const made = pageBlocks(what || 'page', o);
      return { size: o.size || 'small', title: made.title, blocks: await withPictures(made.blocks), pictures: !!o.pictures };
    },
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
