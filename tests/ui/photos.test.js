// The photos screen against the real program: a folder given with -photos
// plays a plugged-in drive holding real JPEG pictures (made with cjpeg),
// a video and sub-folders.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { SHOTS, makeDrive, startLibrary, launch } = require('./harness');

let lib, browser, root, photos;

// A w x h picture as JPEG: a colour gradient with a hue of its own.
function picture(file, w, h, hue) {
  const head = Buffer.from('P6 ' + w + ' ' + h + ' 255\n');
  const px = Buffer.alloc(w * h * 3);
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 3;
      px[i] = (x * 255 / w + hue) & 255; px[i + 1] = y * 255 / h; px[i + 2] = (hue * 3) & 255;
    }
  fs.writeFileSync(file, execFileSync('cjpeg', ['-quality', '80'], { input: Buffer.concat([head, px]) }));
}

test.before(async () => {
  root = makeDrive(['index']);
  photos = fs.mkdtempSync(path.join(os.tmpdir(), 'fernhold-photos-'));
  fs.mkdirSync(path.join(photos, 'Holiday/Day 2'), { recursive: true });
  fs.mkdirSync(path.join(photos, 'Holiday/Day 10'), { recursive: true });
  picture(path.join(photos, 'Holiday/IMG_10.jpg'), 1200, 800, 0);
  picture(path.join(photos, 'Holiday/IMG_2.jpg'), 800, 1200, 90);
  picture(path.join(photos, 'Holiday/img_3.JPG'), 640, 480, 180);
  fs.writeFileSync(path.join(photos, 'Holiday/clip.mp4'), Buffer.alloc(2048));
  fs.writeFileSync(path.join(photos, 'Holiday/notes.txt'), 'not a picture');
  lib = await startLibrary(root, ['-llama-server', '/nonexistent', '-photos', photos], {}, 'Open this in a web browser');
  browser = await launch();
});

test.after(async () => {
  if (browser) await browser.close();
  if (lib) lib.child.kill('SIGTERM');
  for (const d of [root, photos]) if (d) fs.rmSync(d, { recursive: true, force: true });
});

for (const [w, h, name] of [[390, 844, 'phone'], [1280, 860, 'desktop']]) {
  test('browsing the photos of a drive on a ' + name, async () => {
    const ctx = await browser.newContext({ viewport: { width: w, height: h }, hasTouch: w < 500 });
    const p = await ctx.newPage();
    await p.goto(lib.url + '/#kit');
    await p.waitForSelector('#photos-card:visible');
    await p.click('#photos-card');
    const driveName = path.basename(photos);
    await p.click('.drives button:has-text("' + driveName + '")');
    await p.click('.folders button:text("Holiday")');
    await p.waitForSelector('.thumbs button');
    // Natural order, folders first; the address names drive and folder.
    assert.deepStrictEqual(await p.$$eval('.folders button', b => b.map(x => x.textContent)), ['Day 2', 'Day 10']);
    assert.deepStrictEqual(await p.$$eval('.thumbs .tile-name', b => b.map(x => x.textContent)), ['clip.mp4', 'IMG_2.jpg', 'img_3.JPG', 'IMG_10.jpg']);
    assert.match(p.url(), /#photos:[0-9a-f]{12}:Holiday$/);
    // The previews arrive, made small by the library.
    await p.waitForFunction(() => [...document.querySelectorAll('.thumbs img')].every(i => i.complete && i.naturalWidth > 0));
    assert.deepStrictEqual(await p.$$eval('.thumbs img', is => is.map(i => Math.max(i.naturalWidth, i.naturalHeight))), [256, 256, 256]);
    await p.screenshot({ path: path.join(SHOTS, name + '-photos.png') });

    // A picture full size, then the next; a video plays from the drive.
    await p.click('.thumbs button[aria-label="IMG_2.jpg"]');
    await p.waitForFunction(() => { const i = document.querySelector('#viewer-body img'); return i && i.complete && i.naturalWidth === 800; });
    assert.match(await p.textContent('#viewer-name'), /IMG_2\.jpg {2}\(2 of 4\)/);
    await p.screenshot({ path: path.join(SHOTS, name + '-photo-viewer.png') });
    await p.click('#viewer-next');
    await p.waitForFunction(() => { const i = document.querySelector('#viewer-body img'); return i && i.naturalWidth === 640; });
    await p.click('#viewer-prev');
    await p.click('#viewer-prev');
    assert.match(await p.getAttribute('#viewer-body video', 'src'), /api\/photos\/file\?d=[0-9a-f]{12}&p=Holiday%2Fclip\.mp4/);
    assert.ok(await p.isHidden('#viewer-prev'));
    // Back closes the picture and stays in the folder.
    await p.goBack();
    await p.waitForSelector('#viewer', { state: 'hidden' });
    assert.match(p.url(), /:Holiday$/);

    // A reload comes back to the same folder.
    await p.reload();
    await p.waitForSelector('.thumbs button');
    assert.match(await p.textContent('#photos-path'), /Holiday/);
    await ctx.close();
  });
}

test('no drive, and a drive unplugged while it is looked at', async () => {
  const ctx = await browser.newContext({ viewport: { width: 390, height: 844 } });
  const p = await ctx.newPage();
  await p.route('**/api/photos/drives', r => r.fulfill({ contentType: 'application/json', body: '{"drives":[],"pi":true,"os":"linux","local":true}' }));
  await p.goto(lib.url + '/#photos');
  await p.waitForSelector('#photos-list:has-text("No photo drive is plugged in.")');
  assert.match(await p.textContent('#photos-list'), /into the library box/);
  await p.screenshot({ path: path.join(SHOTS, 'phone-photos-none.png') });
  await p.unroute('**/api/photos/drives');

  await p.goto(lib.url + '/#photos');
  await p.click('.drives button:has-text("' + path.basename(photos) + '")');
  await p.waitForSelector('.folders button:text("Holiday")');
  fs.renameSync(photos, photos + '-away');
  try {
    await new Promise(r => setTimeout(r, 1200));  // the drive list is looked at again after a second
    await p.click('.folders button:text("Holiday")');
    await p.waitForSelector('#photos-list:has-text("That drive isn\'t plugged in any more.")');
  } finally { fs.renameSync(photos + '-away', photos); }
  await ctx.close();
});
