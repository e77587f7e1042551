// The map page on the demo drive, in Debian's chromium with WebGL drawn in
// software, against the real fernhold program: the vector map, shared pins
// seen from two browsers, the mesh layer, the town search, "where am I"
// (also from a phone's non-secure address, through the secure address),
// and the app's Maps screen.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { SHOTS, makeDrive, startLibrary, launch } = require('./harness');

let lib, browser, root;
const now = Math.floor(Date.now() / 1000);

test.before(async () => {
  root = makeDrive(['Guides', 'Books', 'index', 'Map']);
  // What the mesh radio heard on an earlier run: a person near Stonebridge
  // and a waypoint by the lake.
  fs.writeFileSync(path.join(root, 'Fernhold/bin/mesh.json'), JSON.stringify({
    nodes: { '305419896': { num: 305419896, name: 'Ada on the hill', short: 'ADA', lat: 46.026, lon: 11.312, hasPos: true, posAt: now - 600, precision: 32, heard: now - 600 } },
    tracks: {}, messages: [],
    waypoints: [{ id: 7, lat: 46.04, lon: 11.262, name: 'Spring', note: 'Clean water here', from: 305419896, by: 'Ada on the hill', t: now - 900 }],
  }));
  lib = await startLibrary(root, [], {}, 'Open this in a web browser');
  browser = await launch(['--host-resolver-rules=MAP ' + os.hostname().toLowerCase() + '.local 127.0.0.1']);
});

test.after(async () => {
  if (browser) await browser.close();
  if (lib) lib.child.kill('SIGTERM');
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

async function openMap(ctx, base) {
  const p = await ctx.newPage();
  const outside = [];
  p.on('request', r => { if (!r.url().startsWith(base) && !r.url().startsWith('data:') && !r.url().startsWith('blob:')) outside.push(r.url()); });
  p.on('pageerror', e => outside.push('error: ' + e.message));
  await p.goto(base + '/lib/Map/index.html');
  await p.waitForFunction(() => window.libraryMap && libraryMap.loaded() && libraryMap.areTilesLoaded(), null, { timeout: 30000 });
  p.outside = outside;
  return p;
}

// Clicks the map at a place.
async function clickAt(p, lng, lat, button) {
  const box = await p.locator('#map').boundingBox();
  const pt = await p.evaluate(([a, b]) => libraryMap.project([a, b]), [lng, lat]);
  await p.mouse.click(box.x + pt.x, box.y + pt.y, { button: button || 'left' });
}
const pinNames = p => p.$$eval('.pin b', els => els.map(e => e.textContent).sort());
const serverPins = async () => (await (await fetch(lib.url + '/api/pins')).json()).pins;

test('the demo map draws land, water, roads and towns, with the mesh layer, from the drive alone', async () => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const p = await openMap(ctx, lib.url);
  assert.strictEqual(await p.textContent('#title'), 'Demo valley');
  const drawn = await p.evaluate(() => [...new Set(libraryMap.queryRenderedFeatures().map(f => f.sourceLayer || f.source))].sort());
  for (const layer of ['earth', 'water', 'roads', 'places']) assert.ok(drawn.includes(layer), JSON.stringify(drawn));
  await p.waitForFunction(() => [...document.querySelectorAll('.town')].map(e => e.textContent).includes('Millford'));
  // The mesh radio's person and waypoint, with their age.
  await p.waitForSelector('.node b:text("Ada on the hill")');
  assert.strictEqual(await p.textContent('.node:not(.waypoint) small'), '10 min ago');
  assert.strictEqual(await p.getAttribute('.node.waypoint', 'title'), 'Mesh waypoint by Ada on the hill: Clean water here');
  // The canvas really has the map's colours: the lake is water blue, the land is not.
  const colours = await p.evaluate(() => new Promise(resolve => {
    libraryMap.once('render', () => {
      const c = libraryMap.getCanvas();
      const gl = c.getContext('webgl2') || c.getContext('webgl');
      const at = lngLat => {
        const pt = libraryMap.project(lngLat), px = new Uint8Array(4);
        gl.readPixels(Math.round(pt.x * devicePixelRatio), Math.round(c.height - pt.y * devicePixelRatio), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
        return [...px];
      };
      resolve({ lake: at([11.28, 46.04]), land: at([11.37, 46.09]) });
    });
    libraryMap.triggerRepaint();
  }));
  assert.ok(colours.lake[2] > colours.lake[0] + 40 && colours.land[0] > colours.land[2], JSON.stringify(colours));
  await p.screenshot({ path: path.join(SHOTS, 'map-desktop.png') });
  assert.deepStrictEqual(p.outside, []);
  await ctx.close();

  // The Pi's own 800 x 480 touchscreen, dark.
  const pi = await browser.newContext({ viewport: { width: 800, height: 480 }, colorScheme: 'dark', hasTouch: true });
  const d = await openMap(pi, lib.url);
  assert.strictEqual(await d.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await d.waitForFunction(() => document.querySelectorAll('.town').length >= 2);
  await d.screenshot({ path: path.join(SHOTS, 'map-pi-dark.png') });
  await pi.close();
});

test('shared pins: added, renamed, moved and removed on one device, seen on another', async () => {
  const a = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const b = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const pa = await openMap(a, lib.url), pb = await openMap(b, lib.url);

  // Add: the pin list's button, a tap on the map, a name and a note.
  await pa.click('#pins');
  await pa.click('#add');
  await pa.waitForSelector('#note:text("Tap the map where the new pin goes.")');
  await clickAt(pa, 11.3, 46.06);
  await pa.fill('.pop input[name=name]', '  Water   tank ');
  await pa.fill('.pop input[name=note]', 'Full in May');
  await pa.click('.pop button[type=submit]');
  await pa.waitForFunction(() => [...document.querySelectorAll('.pin b')].some(e => e.textContent === 'Water tank'));
  let pins = await serverPins();
  assert.strictEqual(pins.length, 1);
  assert.deepStrictEqual([pins[0].name, pins[0].note], ['Water tank', 'Full in May']);
  assert.ok(Math.abs(pins[0].lat - 46.06) < 0.002 && Math.abs(pins[0].lng - 11.3) < 0.002, JSON.stringify(pins[0]));

  // The other device sees it (the page looks again every few seconds).
  await pb.waitForFunction(() => [...document.querySelectorAll('.pin b')].some(e => e.textContent === 'Water tank'), null, { timeout: 15000 });
  await pb.screenshot({ path: path.join(SHOTS, 'map-phone.png') });

  // Rename on the phone, from the pin list.
  await pb.click('#pins');
  await pb.screenshot({ path: path.join(SHOTS, 'map-phone-pins.png') });
  await pb.click('#pin-list li button[data-do=rename]');
  await pb.fill('.pop input[name=name]', 'Rain tank');
  await pb.click('.pop button[type=submit]');
  await pb.waitForFunction(() => [...document.querySelectorAll('.pin b')].map(e => e.textContent).join() === 'Rain tank');
  pins = await serverPins();
  assert.deepStrictEqual(pins.map(x => [x.name, x.note]), [['Rain tank', 'Full in May']]);

  // Move it on the computer, from its own popup.
  await pa.reload();
  await pa.waitForFunction(() => window.libraryMap && libraryMap.loaded());
  await pa.waitForSelector('.pin b:text("Rain tank")');
  await pa.click('.pin');
  await pa.click('.pop button[data-do=move]');
  await clickAt(pa, 11.35, 46.03);
  await pa.waitForSelector('#note:text("Moved")');
  pins = await serverPins();
  assert.strictEqual(pins.length, 1);
  assert.ok(Math.abs(pins[0].lat - 46.03) < 0.002 && Math.abs(pins[0].lng - 11.35) < 0.002, JSON.stringify(pins[0]));
  assert.strictEqual(pins[0].name, 'Rain tank');

  // Remove asks once more, then the pin is gone for everyone.
  await pa.click('.pin');
  await pa.click('.pop button[data-do=remove]');
  assert.deepStrictEqual((await serverPins()).length, 1);
  await pa.click('.pop button[data-do=remove]');
  await pa.waitForFunction(() => document.querySelectorAll('.pin').length === 0);
  assert.deepStrictEqual(await serverPins(), []);
  await pb.waitForFunction(() => document.querySelectorAll('.pin').length === 0, null, { timeout: 15000 });

  // The library's own refusal is shown as its sentence.
  await pa.click('#pins');
  await pa.click('#add');
  await clickAt(pa, 11.3, 46.06);
  await pa.route('**/api/pins', r => r.request().method() === 'POST'
    ? r.fulfill({ status: 500, contentType: 'text/plain', body: "the library's drive can't be written to, so the pin was not kept" }) : r.continue());
  await pa.fill('.pop input[name=name]', 'Lost');
  await pa.click('.pop button[type=submit]');
  await pa.waitForSelector('#note.bad:text("the pin was not kept")');
  assert.deepStrictEqual([...pa.outside, ...pb.outside], []);
  await a.close();
  await b.close();
});

test('town search, and where am I on the computer', async () => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, geolocation: { latitude: 46.031, longitude: 11.281, accuracy: 12 }, permissions: ['geolocation'] });
  const p = await openMap(ctx, lib.url);
  await p.fill('#q', 'stone');
  await p.waitForSelector('#hits button:text("Stonebridge")');
  await p.click('#hits button:text("Stonebridge")');
  await p.waitForFunction(() => { const c = libraryMap.getCenter(); return !libraryMap.isMoving() && Math.abs(c.lng - 11.3) < 0.001 && Math.abs(c.lat - 46.02) < 0.001; });
  await p.fill('#q', 'Atlantis');
  await p.waitForSelector('#hits li.none:text("No town of that name on this map.")');
  await p.press('#q', 'Escape');

  await p.click('#locate');
  await p.waitForSelector('#note:text("You are here (within about 12 m).")');
  await p.waitForFunction(() => { const c = libraryMap.getCenter(); return !libraryMap.isMoving() && Math.abs(c.lng - 11.281) < 0.001; });
  assert.ok(await p.isVisible('.me'));
  await ctx.close();

  // Position refused by the browser: said plainly.
  const denied = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const d = await openMap(denied, lib.url);
  await d.click('#locate');
  await d.waitForSelector('#note.bad:text("not allowed to tell the position")');
  await denied.close();
});

test('where am I from a phone on the Wi-Fi: not shared says so; shared switches to the secure address', async () => {
  const host = os.hostname().toLowerCase() + '.local';
  const base = 'http://' + host + ':' + lib.port;
  const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, ignoreHTTPSErrors: true,
    geolocation: { latitude: 46.05, longitude: 11.25 } });
  await ctx.grantPermissions(['geolocation']);
  const p = await openMap(ctx, base);
  assert.strictEqual(await p.evaluate(() => isSecureContext), false);
  await p.click('#locate');
  await p.waitForSelector('#note.bad:text("The library isn\'t being shared with other devices.")');

  const share = await fetch(lib.url + '/api/share', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"on":true}' });
  assert.ok((await share.json()).on);
  try {
    await p.click('#locate');
    await p.waitForURL(/^https:\/\//, { timeout: 15000 });
    await p.waitForSelector('#note:text("You are here")', { timeout: 20000 });
    assert.match(p.url(), new RegExp('^https://' + host.replace(/\./g, '\\.') + ':84\\d\\d/lib/Map/$'));
    assert.ok(await p.evaluate(() => isSecureContext));
    await p.screenshot({ path: path.join(SHOTS, 'map-phone-located.png') });
  } finally {
    await fetch(lib.url + '/api/share', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"on":false}' });
  }
  await ctx.close();
});

test('the app\'s Maps screen opens the map page, and says plainly when there is none', async () => {
  const ctx = await browser.newContext({ viewport: { width: 390, height: 844 } });
  const p = await ctx.newPage();
  await p.goto(lib.url + '/#maps');
  await p.waitForSelector('#map-open:visible');
  await p.screenshot({ path: path.join(SHOTS, 'phone-maps.png') });
  await p.click('#map-open');
  await p.waitForURL(/\/lib\/Map\/$/);
  await p.waitForFunction(() => window.libraryMap && libraryMap.loaded());

  const index = path.join(root, 'Map/data/index.json');
  fs.renameSync(index, index + '.away');
  try {
    await p.goto(lib.url + '/#maps');
    await p.waitForSelector('#map-state:text("No offline map is installed")');
    assert.ok(!(await p.isVisible('#map-open')));
    await p.goto(lib.url + '/lib/Map/index.html');
    await p.waitForSelector('#empty:has-text("No map is installed on this drive yet.")');
  } finally { fs.renameSync(index + '.away', index); }
  await ctx.close();
});
