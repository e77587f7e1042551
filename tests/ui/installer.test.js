// The installer page in the browser, against the real program in installer
// mode with the stand-in PowerShell from tests/peers: choosing a drive, the
// plan with its budget and saved choices, a download to the end, stopping
// one, a failed one, a reloaded page that rejoins, and finishing a
// Raspberry Pi memory card (a card image mounted on a loop device under
// /media where this machine allows it), on a computer and on a phone.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { TOP, SHOTS, makeDrive, launch } = require('./harness');

let kit, child, out = '', url, browser, dest, card = null;

function conf(text) { fs.writeFileSync(path.join(kit, 'stand-in.conf'), text); }

// A Raspberry Pi OS boot partition on a small ext2 image mounted under
// /media, so that the machine lists it as a plugged-in card.
function mountCard() {
  const files = fs.mkdtempSync(path.join(os.tmpdir(), 'fernhold-card-files-'));
  fs.writeFileSync(path.join(files, 'config.txt'), 'arm_64bit=1\n');
  fs.writeFileSync(path.join(files, 'cmdline.txt'), 'console=tty1 root=PARTUUID=1234-02 rootwait quiet\n');
  fs.writeFileSync(path.join(files, 'kernel8.img'), 'kernel');
  fs.writeFileSync(path.join(files, 'user-data'), '#cloud-config\n');
  fs.writeFileSync(path.join(files, 'meta-data'), 'instance-id: rpios\n');
  const image = path.join(os.tmpdir(), 'fernhold-card-' + process.pid + '.img');
  const point = '/media/fernhold-card-' + process.pid;
  try {
    execFileSync('mke2fs', ['-q', '-F', '-t', 'ext2', '-L', 'bootfs', '-d', files, image, '8M']);
    fs.mkdirSync(point, { recursive: true });
    execFileSync('mount', ['-o', 'loop', image, point], { stdio: 'ignore' });
    return { image, point };
  } catch (e) {
    try { fs.rmdirSync(point); } catch (_) { /* not made */ }
    fs.rmSync(image, { force: true });
    return null;
  } finally {
    fs.rmSync(files, { recursive: true, force: true });
  }
}

test.before(async () => {
  kit = makeDrive([]);
  fs.writeFileSync(path.join(kit, 'Get-Mosswell.ps1'), '# the download script\n');
  fs.mkdirSync(path.join(kit, 'local'));
  fs.writeFileSync(path.join(kit, 'local/region.env'), 'LIBRARY_NAME=the Valley Library\r\nAREA_NAME=Valley\r\n');
  fs.mkdirSync(path.join(kit, 'bin'));
  fs.writeFileSync(path.join(kit, 'bin/xdg-open'), '#!/bin/sh\necho "$1" >> "' + kit + '/opened.txt"\n', { mode: 0o755 });
  dest = fs.mkdtempSync(path.join(os.tmpdir(), 'fernhold-dest-'));
  card = mountCard();
  child = spawn(path.join(kit, 'Fernhold/bin/fernhold'), ['-setup', '-nobrowser'], {
    env: Object.assign({}, process.env, { PATH: [path.join(kit, 'bin'), path.join(TOP, 'tests/peers'), process.env.PATH].join(':') }),
  });
  child.stdout.on('data', d => { out += d; });
  child.stderr.on('data', d => { out += d; });
  for (let i = 0; i < 150 && !/open: {3}(http:\S+)/.test(out); i++) await new Promise(r => setTimeout(r, 100));
  const m = out.match(/open: {3}(http:\S+)/);
  assert.ok(m, out);
  url = m[1];
  browser = await launch();
});

test.after(async () => {
  if (browser) await browser.close();
  if (child) child.kill('SIGTERM');
  if (card) {
    try { execFileSync('umount', [card.point]); fs.rmdirSync(card.point); } catch (e) { /* left for the system */ }
    fs.rmSync(card.image, { force: true });
  }
  for (const d of [kit, dest]) if (d) fs.rmSync(d, { recursive: true, force: true });
});

async function page(width, height) {
  const ctx = await browser.newContext({ viewport: { width, height } });
  return ctx.newPage();
}

// The page opens on the last download once there has been one; its retry
// button leads to the plan and the plan's Back to the drive list.
async function toDrives(p) {
  await p.goto(url);
  await p.waitForSelector('#step1:visible, #step3:visible');
  if (await p.isVisible('#step3')) {
    await p.click('#retry:visible, #continue:visible, #try-again:visible');
    await p.waitForSelector('#plan:visible');
    await p.click('#back1');
  }
  await p.waitForSelector('#drives button.drive, #drives p');
}

async function chooseFolder(p, folder) {
  await p.fill('#folder', folder);
  await p.click('#use-folder');
  await p.waitForSelector('#plan:visible');
}

test('a download from the drive list to the finished library', async () => {
  conf('DL_SECONDS=4\nDL_BYTES=2000000\nDL_FAILED="FAILED: Valley maps - will retry on the next run\\nWikipedia - FAILED (timeout)\\n"\n');
  const p = await page(1280, 900);
  await p.goto(url);
  await p.waitForSelector('#drives button.drive');
  assert.match(await p.textContent('h1'), /the Valley Library/);
  if (card) {
    // The plugged-in card is listed as a USB drive, first, with its file system.
    assert.match(await p.textContent('#drives button.drive:first-child'), new RegExp(card.point.replace(/\//g, '\\/')));
    assert.match(await p.textContent('#drives button.drive:first-child'), /USB drive or memory card/);
  }
  await p.screenshot({ path: path.join(SHOTS, 'desktop-installer-drives.png'), fullPage: true });

  // The plan: the script's choices, sizes and the budget.
  await chooseFolder(p, dest);
  assert.strictEqual(await p.textContent('#plan-dest'), dest);
  assert.ok(await p.isChecked('#part-local'));
  assert.ok(!(await p.isChecked('#part-devices')));
  assert.match(await p.textContent('#parts'), /Valley books and maps/);
  assert.strictEqual(await p.inputValue('#wiki'), 'mini');
  assert.strictEqual(await p.inputValue('#map'), '0');
  assert.match(await p.textContent('#map'), /^No maps\s*Valley region \(1\.5 GB\)/);
  // core .5 + local 1.2 + ai 2.5 + medical 1.1 + mini 12 + the valley's maps 1.5
  assert.strictEqual(await p.textContent('#total'), '18.8 GB');
  assert.ok(!(await p.isDisabled('#start')));
  await p.selectOption('#wiki', 'nopic');
  assert.strictEqual(await p.textContent('#total'), '56.8 GB');
  assert.ok(await p.isDisabled('#start'), 'over the budget');
  assert.match(await p.textContent('#budget'), /more than the 20\.0 GB/);
  await p.screenshot({ path: path.join(SHOTS, 'desktop-installer-plan-over.png'), fullPage: true });
  await p.selectOption('#wiki', 'none');
  await p.check('#viewer');
  // 6.8 without Wikipedia, + the viewer .2 + room for the unpacked map 3
  assert.strictEqual(await p.textContent('#total'), '10.0 GB');
  await p.screenshot({ path: path.join(SHOTS, 'desktop-installer-plan.png'), fullPage: true });

  await p.click('#start');
  await p.waitForSelector('#step3:visible');
  await p.waitForFunction(() => document.getElementById('stepname').textContent === 'Valley books and maps');
  const choices = JSON.parse(fs.readFileSync(path.join(dest, 'Mosswell/_choices.json'), 'utf8'));
  assert.deepStrictEqual(choices.parts, ['core', 'local', 'ai', 'medical', 'viewer']);
  assert.strictEqual(choices.wiki, 'none');
  assert.strictEqual(choices.region, 'valley');
  assert.strictEqual(choices.reserveGB, 3);
  assert.strictEqual(choices.totalGB, 7);
  await p.screenshot({ path: path.join(SHOTS, 'desktop-installer-download.png'), fullPage: true });

  await p.waitForSelector('#dl-done:visible', { timeout: 20000 });
  assert.strictEqual(await p.textContent('#percent'), '100%');
  assert.deepStrictEqual(await p.$$eval('#failed-list li', l => l.map(x => x.textContent)),
    ['Valley maps', 'Wikipedia (timeout)']);
  await p.screenshot({ path: path.join(SHOTS, 'desktop-installer-done.png'), fullPage: true });
  await p.click('#open-lib');
  await p.click('#open-folder');
  for (let i = 0; i < 50 && !fs.existsSync(path.join(kit, 'opened.txt')); i++) await new Promise(r => setTimeout(r, 100));
  await new Promise(r => setTimeout(r, 300));
  assert.strictEqual(fs.readFileSync(path.join(kit, 'opened.txt'), 'utf8'),
    path.join(dest, 'Mosswell/START-HERE.html') + '\n' + path.join(dest, 'Mosswell') + '\n');

  // "Check for more" asks again and restores the saved choices.
  await p.click('#retry');
  await p.waitForSelector('#plan:visible');
  assert.strictEqual(await p.inputValue('#wiki'), 'none');
  assert.ok(await p.isChecked('#viewer'));
  assert.ok(!(await p.isChecked('#part-devices')));
  await p.context().close();
});

test('a reloaded page rejoins the download; stop asks first and ends it', async () => {
  conf('DL_SECONDS=60\n');
  const p = await page(390, 844);
  await toDrives(p);
  await p.screenshot({ path: path.join(SHOTS, 'phone-installer-drives.png'), fullPage: true });
  await chooseFolder(p, dest);
  await p.screenshot({ path: path.join(SHOTS, 'phone-installer-plan.png'), fullPage: true });
  await p.click('#start');
  await p.waitForSelector('#dl-running:visible');
  await p.reload();
  await p.waitForFunction(() => document.getElementById('stepname').textContent === 'Valley books and maps');
  assert.match(await p.textContent('#dl-title'), new RegExp('Downloading to ' + dest));
  await p.screenshot({ path: path.join(SHOTS, 'phone-installer-download.png'), fullPage: true });

  let asked = 0;
  p.on('dialog', d => { asked++; if (asked === 1) d.dismiss(); else d.accept(); });
  await p.click('#stop');
  await new Promise(r => setTimeout(r, 500));
  assert.ok(await p.isVisible('#dl-running'), 'still running after "Cancel"');
  await p.click('#stop');
  await p.waitForSelector('#dl-stopped:visible', { timeout: 15000 });
  assert.strictEqual(asked, 2);
  await p.screenshot({ path: path.join(SHOTS, 'phone-installer-stopped.png'), fullPage: true });
  await p.context().close();
});

test('a failed download shows its error and the script\'s last lines', async () => {
  conf('DL_SECONDS=0\nDL_STATUS=3\n');
  const p = await page(1280, 900);
  await toDrives(p);
  await chooseFolder(p, dest);
  await p.click('#start');
  await p.waitForSelector('#dl-failed:visible', { timeout: 15000 });
  assert.strictEqual(await p.textContent('#fail-error'), 'The download script ended early (exit status 3). Its last words:');
  assert.match(await p.textContent('#fail-out'), /Something went wrong while fetching Wikipedia\.$/);
  await p.screenshot({ path: path.join(SHOTS, 'desktop-installer-failed.png'), fullPage: true });
  // A folder that does not exist gets the plan's own sentence.
  await p.click('#try-again');
  await p.waitForSelector('#plan:visible');
  await p.click('#back1');
  await p.fill('#folder', '/nowhere/at/all');
  await p.click('#use-folder');
  await p.waitForSelector('#plan-error:visible');
  assert.strictEqual(await p.textContent('#plan-error-text'),
    'That folder doesn\'t exist. Plug the drive in, or type a folder that exists.');
  await p.context().close();
});

test('finishing a Raspberry Pi memory card', async (t) => {
  const p = await page(390, 844);
  await toDrives(p);
  await p.click('#to-picard');
  await p.waitForSelector('#cards label, #cards p:not(.muted)');
  if (!card) {
    assert.match(await p.textContent('#cards'), /No Raspberry Pi memory card found/);
    await p.screenshot({ path: path.join(SHOTS, 'phone-installer-nocard.png'), fullPage: true });
    t.skip('this machine cannot mount a card image');
    return;
  }
  assert.match(await p.textContent('#cards'), new RegExp('^Raspberry Pi memory card.*\\(' + card.point.replace(/\//g, '\\/') + '\\)'));
  assert.ok(await p.isChecked('input[name=card]'), 'the only card is chosen');
  assert.strictEqual(await p.inputValue('#wifi-name'), 'Hollowmere-Library');
  assert.match(await p.inputValue('#wifi-pass'), /^[a-z2-9]{4}-[a-z2-9]{4}-[a-z2-9]{4}$/);
  assert.strictEqual(await p.inputValue('#country'), 'US');
  assert.ok(await p.isChecked('#cairn'));
  assert.ok(!(await p.isChecked('#screen')));
  await p.fill('#wifi-name', 'Valley Library');
  await p.click('#finish-card');
  await p.waitForSelector('#card-error:visible');
  assert.strictEqual(await p.textContent('#card-error'), 'The Wi-Fi name can have 1 to 32 letters, numbers, - or _ (no spaces).');
  await p.screenshot({ path: path.join(SHOTS, 'phone-installer-card.png'), fullPage: true });
  await p.fill('#wifi-name', 'Valley-Library');
  await p.fill('#country', ' gb ');
  const pass = await p.inputValue('#wifi-pass');
  await p.click('#finish-card');
  await p.waitForSelector('#card-done:visible, #card-error:visible');
  assert.ok(await p.isVisible('#card-done'), await p.textContent('#card-error'));
  assert.strictEqual(await p.textContent('#done-name'), 'Valley-Library');
  assert.strictEqual(await p.textContent('#done-pass'), pass);
  assert.strictEqual(await p.textContent('#done-address'), 'http://192.168.4.1:8096');
  await p.screenshot({ path: path.join(SHOTS, 'phone-installer-card-done.png'), fullPage: true });
  const settings = fs.readFileSync(path.join(card.point, 'cairn/settings.txt'), 'utf8');
  assert.match(settings, new RegExp('\nWIFI_NAME=Valley-Library\nWIFI_PASS=' + pass + '\nCOUNTRY=GB\nCAIRN=y\nBATTERY=y\nSCREEN=n\n$'));
  assert.match(fs.readFileSync(path.join(card.point, 'cmdline.txt'), 'utf8'),
    /^console=tty1 root=PARTUUID=1234-02 rootwait quiet ds=nocloud;i=cairn-\d+$/);
  assert.ok(!out.includes(pass), 'the password never reaches the console');
  // Listed again, the card says it is finished.
  await p.click('#cards-again');
  await p.waitForSelector('#cards .badge');
  assert.strictEqual(await p.textContent('#cards .badge'), 'Finished');
  await p.context().close();
});
