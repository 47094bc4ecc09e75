// Reads recordings in the built page in headless Chromium and checks that
// every image it offers is byte for byte what tapeload writes for the
// same files, with the same report entry, and that its WAV is what
// sonotape writes. Usage: node browser.mjs <site folder> <build folder>
// (the native build with sonotape and tapeload). Needs sox and Chromium.
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const [site, build] = process.argv.slice(2).map((p) => path.resolve(p));
const sonotape = path.join(build, 'sonotape/sonotape');
const tapeload = path.join(build, 'tapeload/tapeload');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tapeweb-'));
let failures = 0;

function check(ok, what) {
  if (!ok) {
    failures++;
    console.log(`FAIL ${what}`);
  } else {
    console.log(`ok   ${what}`);
  }
}

// A proper image with `n` block bytes at `strt`.
function image(strt, n, seed) {
  const b = new Uint8Array(n + 6);
  const end = (strt + n - 1) & 0xffff;
  b.set([strt >> 8, strt & 255, end >> 8, end & 255]);
  let x = seed * 2654435761 >>> 0, lo = 0, hi = 0;
  for (let i = 0; i < n; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    b[4 + i] = x >>> 16;
    if (i & 1) hi ^= b[4 + i]; else lo ^= b[4 + i];
  }
  b[4 + n] = hi;
  b[5 + n] = lo;
  return b;
}

function file(name, bytes) {
  const p = path.join(work, name);
  fs.writeFileSync(p, bytes);
  return p;
}

function recorded(name, img) {
  const bin = file(`${name}.bin`, img);
  const wav = path.join(work, `${name}.wav`);
  execFileSync(sonotape, [bin, wav], { stdio: 'ignore' });
  return wav;
}

function sox(...args) {
  // Repeatable: the same dither, so the same recording, every run.
  execFileSync('sox', ['-V1', '-R', ...args], { stdio: 'ignore' });
}

// A copy of sonotape's 8 kHz recording with silence over three bytes of
// the block from block byte `at` on (52 bytes of leader and sync before
// it, 96 samples a byte, after the 44-byte header).
function dropped(wav, at, name) {
  const b = fs.readFileSync(wav);
  const from = 44 + 96 * (52 + 4 + at);
  b.fill(128, from, from + 96 * 3);
  return file(name, b);
}

// What tapeload writes for the captures: each image and its entry (the
// report line after the image's name, and its weak places).
function expected(captures, base) {
  const dir = fs.mkdtempSync(path.join(work, 'tl-'));
  const out = path.join(dir, `${base}.bin`);
  let report = '';
  try {
    report = execFileSync(tapeload, [...captures, out], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch (e) {
    report = e.stdout || '';
  }
  const entries = [];
  const lines = report.split('\n').slice(4);
  for (const line of lines) {
    if (line.startsWith('  weak at')) entries[entries.length - 1].entry += '\n' + line;
    else if (line.endsWith('  damaged audio skipped')) entries.skipped = [...(entries.skipped || []), line];
    else if (line.length > 0) {
      const name = path.basename(line.slice(0, line.indexOf('  ')));
      entries.push({ name, entry: line.slice(line.indexOf('  ')) });
    }
  }
  for (const e of entries) e.bytes = fs.readFileSync(path.join(dir, e.name));
  return entries;
}

// The site, and under /half/ the same site without its module, as a
// build that stopped half way leaves it.
const half = fs.mkdtempSync(path.join(work, 'half-'));
for (const f of fs.readdirSync(site)) if (!f.startsWith('tapeweb.') && fs.statSync(path.join(site, f)).isFile()) fs.copyFileSync(path.join(site, f), path.join(half, f));
const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const halfway = url.pathname.startsWith('/half/');
  const root = halfway ? half : site, rel = halfway ? url.pathname.slice(5) : url.pathname;
  const p = path.join(root, decodeURIComponent(rel === '/' ? '/index.html' : rel));
  if (!p.startsWith(root) || !fs.existsSync(p)) {
    res.writeHead(404);
    res.end();
    return;
  }
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };
  res.writeHead(200, { 'Content-Type': types[path.extname(p)] || 'application/octet-stream' });
  res.end(fs.readFileSync(p));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const origin = `http://127.0.0.1:${server.address().port}`;

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'],
});
const page = await browser.newPage();
const foreign = [];
page.on('request', (r) => {
  const u = r.url();
  if (!u.startsWith(origin) && !u.startsWith('blob:') && !u.startsWith('data:')) foreign.push(u);
});
page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
// What the console and the server said was wrong, as the page loaded.
const complaints = [];
page.on('console', (m) => { if (m.type() === 'error') complaints.push(m.text()); });
page.on('response', (r) => { if (r.status() >= 400) complaints.push(`${r.status()} ${r.url()}`); });

// The bytes behind a URL of the page (a download's blob), fetched in it.
async function bytesOf(url, from = page) {
  const b64 = await from.evaluate(async (u) => {
    const b = new Uint8Array(await (await fetch(u)).arrayBuffer());
    let s = '';
    for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
    return btoa(s);
  }, url);
  return Buffer.from(b64, 'base64');
}

async function readInPage(captures, at = origin) {
  await page.goto(at, { waitUntil: 'load' });
  const input = await page.$('#capture-files');
  await input.uploadFile(...captures);
  await page.waitForFunction(() => {
    const s = document.getElementById('read-status').textContent;
    return s !== '' && s !== 'Reading…';
  }, { timeout: 120000 }).catch(() => {});
  const status = await page.$eval('#read-status', (e) => e.textContent);
  const rows = await page.$$eval('#programs li', (lis) => lis.map((li) => ({
    text: li.querySelector('pre').textContent,
    name: li.querySelector('a').download,
    href: li.querySelector('a').href,
    shows: [...li.querySelectorAll('.weak button')].map((b) => b.textContent),
  })));
  for (const r of rows) r.bytes = await bytesOf(r.href);
  return { status, rows };
}

async function sameAsTapeload(what, captures) {
  const want = expected(captures, path.basename(captures[0]).replace(/\.[^.]*$/, ''));
  const got = await readInPage(captures);
  check(got.rows.length === want.length && want.length > 0, `${what}: ${want.length} images`);
  for (let k = 0; k < Math.min(want.length, got.rows.length); k++) {
    const w = want[k], g = got.rows[k];
    check(g.name === w.name, `${what}: image ${k + 1} named ${w.name}`);
    check(Buffer.compare(g.bytes, w.bytes) === 0, `${what}: image ${k + 1} byte for byte`);
    check(g.text === w.name + w.entry, `${what}: image ${k + 1} reported as tapeload reports it`);
    // The places the page shows are the ones the report names, once each.
    const named = ((w.entry.split('\n')[1] || '').match(/\d+:\d\d\.\d{3}/g) || []).map((t) => `Show ${t}`);
    check(g.shows.join() === named.join(), `${what}: image ${k + 1} shows the weak places its entry names (${g.shows.join()})`);
  }
}

const a = image(0x2000, 1500, 1), b = image(0x4000, 600, 2), c = image(0x100, 300, 3);
const wa = recorded('a', a), wb = recorded('b', b), wc = recorded('c', c);
const gap = path.join(work, 'gap.wav');
sox('-n', '-r', '8000', '-b', '8', '-c', '1', gap, 'trim', '0', '1');

await sameAsTapeload('8 kHz mono', [wa]);
const stereo = path.join(work, 'stereo.wav');
sox(wa, '-r', '44100', '-b', '16', '-c', '2', stereo);
await sameAsTapeload('44.1 kHz stereo', [stereo]);
const three = path.join(work, 'three.wav');
sox(wa, gap, wb, gap, wc, three);
await sameAsTapeload('three programs', [three]);
const mp3 = path.join(work, 'a.mp3');
sox(wa, '-r', '44100', '-C', '128', mp3);
await sameAsTapeload('MP3', [mp3]);
const d1 = dropped(wa, 300, 'd1.wav'), d2 = dropped(wa, 900, 'd2.wav');
await sameAsTapeload('a damaged program', [d1]);
await sameAsTapeload('two captures merged', [d1, d2]);

// One capture counts once: a copy of it, or the same file chosen twice.
const d1copy = file('d1-copy.wav', fs.readFileSync(d1));
await sameAsTapeload('a copy counts once', [d1, d1copy]);
{
  const want = expected([d1, d1copy], 'd1');
  const got = await readInPage([d1, d1]);
  check(got.rows.length === want.length && got.rows.every((r, k) => r.text === want[k].name + want[k].entry),
        'the same file chosen twice counts once');
}

// Uncompressed captures are read in slices straight from the file: RF64,
// AIFF, a WAV sent while it was made (no length), and a WAV of over 1 GiB
// (192 kHz float stereo, a program at each end), which the browser's
// own decoding cannot hold.
const rf64 = path.join(work, 'a-rf64.wav'), aiff = path.join(work, 'a.aiff');
sox(wa, '-r', '44100', '-b', '16', '-c', '2', rf64);
{
  // RF64: the sizes in a ds64 chunk, the RIFF and data sizes all ones.
  const w = fs.readFileSync(rf64);
  let fmt = null, data = null;
  for (let at = 12; at + 8 <= w.length;) {
    const id = w.toString('latin1', at, at + 4), len = w.readUInt32LE(at + 4);
    if (id === 'fmt ') fmt = w.subarray(at, at + 8 + len);
    if (id === 'data') data = w.subarray(at + 8, at + 8 + len);
    at += 8 + len + (len & 1);
  }
  const ds64 = Buffer.alloc(36);
  ds64.write('ds64', 0); ds64.writeUInt32LE(28, 4);
  ds64.writeUInt32LE(4 + 36 + fmt.length + 8 + data.length, 8);
  ds64.writeUInt32LE(data.length, 16);
  ds64.writeUInt32LE(data.length / fmt.readUInt16LE(20), 24);
  const head = Buffer.alloc(12), dataHead = Buffer.alloc(8);
  head.write('RF64', 0); head.writeUInt32LE(0xffffffff, 4); head.write('WAVE', 8);
  dataHead.write('data', 0); dataHead.writeUInt32LE(0xffffffff, 4);
  fs.writeFileSync(rf64, Buffer.concat([head, ds64, fmt, dataHead, data]));
}
await sameAsTapeload('RF64, 16-bit stereo', [rf64]);
sox(wa, '-r', '22050', '-b', '16', aiff);
await sameAsTapeload('AIFF', [aiff]);
const unsized = file('unsized.wav', (() => {
  const w = fs.readFileSync(wa);
  w.writeUInt32LE(0xffffffff, 4);
  w.writeUInt32LE(0xffffffff, 40);
  return w;
})());
await sameAsTapeload('a WAV with no length', [unsized]);
const big = path.join(work, 'big.wav');
{
  // Each 8 kHz sample 24 times, as floats on both channels.
  const frames = (w) => {
    const x = fs.readFileSync(w).subarray(44), o = Buffer.alloc(x.length * 24 * 8);
    for (let i = 0; i < x.length; i++) {
      const v = (x[i] - 128) / 128;
      for (let k = 0; k < 48; k++) o.writeFloatLE(v, (i * 48 + k) * 4);
    }
    return o;
  };
  const head = frames(wa), tail = frames(wb), quiet = Buffer.alloc(8 << 20);
  const total = (1 << 30) + (64 << 20);
  const fill = total - head.length - tail.length;
  const h = Buffer.alloc(44);
  h.write('RIFF', 0); h.writeUInt32LE(36 + total, 4); h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16); h.writeUInt16LE(3, 20); h.writeUInt16LE(2, 22);
  h.writeUInt32LE(192000, 24); h.writeUInt32LE(192000 * 8, 28); h.writeUInt16LE(8, 32);
  h.writeUInt16LE(32, 34); h.write('data', 36); h.writeUInt32LE(total, 40);
  const fd = fs.openSync(big, 'w');
  fs.writeSync(fd, h);
  fs.writeSync(fd, head);
  for (let left = fill; left > 0; left -= quiet.length) fs.writeSync(fd, quiet, 0, Math.min(left, quiet.length));
  fs.writeSync(fd, tail);
  fs.closeSync(fd);
}
await sameAsTapeload('a WAV of over 1 GiB', [big]);

// A second choice while the first is read: only its own results, ever.
{
  await page.goto(origin, { waitUntil: 'load' });
  const input = await page.$('#capture-files');
  await input.uploadFile(big);
  await page.waitForFunction(() => document.getElementById('read-progress').value > 0, { timeout: 60000 })
    .catch(() => {});
  const want = expected([three], 'three');
  await input.uploadFile(three);
  await page.waitForFunction(() => !document.getElementById('read-status').textContent.startsWith('Reading'),
                             { timeout: 120000 }).catch(() => {});
  // Long enough for the first reading to have ended, had it gone on.
  await new Promise((r) => setTimeout(r, 3000));
  const rows = await page.$$eval('#programs li pre', (p) => p.map((x) => x.textContent));
  const status = await page.$eval('#read-status', (e) => e.textContent);
  check(rows.length === want.length && rows.every((r, k) => r === want[k].name + want[k].entry) &&
        status === '3 programs found.', `a second choice cancels the first (${status})`);
}

// The overview, the wave at a weak place with its bit cells, the bytes
// with the weak ones marked; screenshots of both views where SHOTS names
// a folder.
// At the full scale sonotape records, each program's colour still shows:
// green for a good one, red for a damaged one.
const bandAt = (t) => page.$eval('#overview', (c, t) => [...c.getContext('2d').getImageData(Math.round(c.width * t), 2, 1, 1).data.slice(0, 3)].join(','), t);
await readInPage([wa]);
const goodBand = await bandAt(0.5);
await readInPage([d1]);
const badBand = await bandAt(0.5);
check(goodBand === '51,170,51' && badBand === '204,51,51', `the overview at full scale shows a program's colour (${goodBand}; ${badBand})`);
check(await page.$eval('#overview-box', (e) => !e.hidden), 'overview shown');
const shots = process.env.SHOTS;
await page.setViewport({ width: 1000, height: 900 });
if (shots) await (await page.$('#overview-box')).screenshot({ path: path.join(shots, 'overview.png') });
const show = await page.$('#programs .weak button');
check(show !== null, 'a weak place to show');
if (show) {
  await show.click();
  await page.waitForFunction(() => !document.getElementById('wave-box').hidden, { timeout: 10000 });
  const caption = await page.$eval('#wave-caption', (e) => e.textContent);
  check(caption.startsWith('d1.bin: weak place at '), 'the wave at the weak place');
  if (shots) await (await page.$('#wave-box')).screenshot({ path: path.join(shots, 'weak-place.png') });
}
await page.$eval('#programs details.bytes', (d) => { d.open = true; });
await page.waitForFunction(() => document.querySelector('#programs details.bytes pre') !== null);
const marks = await page.$$eval('#programs details.bytes mark', (m) => m.length);
check(marks > 0, `the weak bytes marked in the hex view (${marks})`);

// Repair by hand: one bit read weakly wrong beside a faint one of its
// class (the same bit of the byte two on), so that the checksum is wrong
// and the decoder does not dare to mend it.
{
  const fixImg = image(0x2000, 200, 7);
  const fixWav = fs.readFileSync(recorded('fix', fixImg));
  // Bit `k` (first sent 0) of block byte `i`: the change that carries it
  // is 12 samples on from its cell's start at 8 kHz.
  const fade = (i, k, f) => {
    const c = 44 + 96 * (52 + 4 + i) + 12 * k + 12;
    for (let s = c - 6; s < c + 6; s++) fixWav[s] = Math.max(0, Math.min(255, Math.round(128 + (fixWav[s] - 128) * f)));
  };
  fade(100, 3, -0.1);
  fade(102, 3, 0.15);
  const fix = file('fix.wav', fixWav);
  const want = expected([fix], 'fix');
  const wrongBytes = want.length === 1 ? [...want[0].bytes].filter((b, i) => b !== fixImg[i]).length : -1;
  check(wrongBytes === 1 && want[0].entry.includes(' !? '), `the fixture: one byte wrong, the checksum not mended (${want[0]?.entry})`);
  const got = await readInPage([fix]);
  check(got.rows.length === 1 && got.rows[0].text === 'fix.bin' + want[0].entry, 'the damaged image as tapeload reports it');
  const entry = () => page.$eval('#programs li pre', (e) => e.textContent);
  const download = async () => bytesOf(await page.$eval('#programs li a', (a) => a.href));
  const stored = (fixImg[204] << 8 | fixImg[205]).toString(16).toUpperCase();
  // The suspects: for each checksum bit off (here bit 4 of the low byte,
  // the even bytes' lane), the bits it sums, likeliest first: the two
  // faint ones, each as likely as the other, shown; the firm ones folded.
  // The group says which bytes it sums, a line why the decoder left it,
  // every chance in the report's form.
  await page.waitForFunction(() => !document.querySelector('#programs .suspects').hidden &&
                             !document.querySelector('#programs .suspects .group p').textContent.includes('…'), { timeout: 10000 }).catch(() => {});
  const suspects = await page.$$eval('#programs .suspects .group', (gs) => gs.map((g) => ({
    words: g.querySelector('p').textContent,
    shown: [...g.querySelectorAll(':scope > table tbody tr')].map((tr) => [...tr.children].slice(0, 3).map((td) => td.textContent)),
    folded: [...g.querySelectorAll('details tbody tr')].map((tr) => [...tr.children].slice(0, 3).map((td) => td.textContent)),
    more: g.querySelector('details summary')?.textContent,
  })));
  const faint = suspects[0]?.shown.map((s) => s[0]).sort().join(' ');
  check(suspects.length === 1 && suspects[0].words === 'Bit 4 of every other byte from 2000 to 20C6 and the checksum\'s second byte:' &&
        faint === '2064 2066' && suspects[0].shown.every((s) => s[1] === '4' && s[2] === '1 in 2') &&
        suspects[0].folded.length === 3 && suspects[0].folded.every((s) => s[1] === '4' && s[2] === '1 in 10000') &&
        suspects[0].more === '3 less likely', `the likeliest wrong bits, the rest folded (${JSON.stringify(suspects)})`);
  const head = await page.$$eval('#programs .suspects > p', (p) => p.map((x) => x.textContent));
  check(head[0] === 'Checksum wrong: 1 of its 16 bits is off. Each sums one bit of every other byte; the likeliest wrong of each group:' &&
        head[1] === 'Left as read: flipping the likeliest bit of each group would leave the image wrong 1 in 2, and the decoder mends only at 1 in 50 or less.',
        `why the decoder left it (${JSON.stringify(head)})`);
  // Shown in the wave, the bit has the focus: Enter flips it.
  if (shots) await (await page.$('#programs li')).screenshot({ path: path.join(shots, 'repair-row.png') });
  const wrongBit = 104 * 8 + 3;
  await page.click(`#programs .suspects tr[data-bit="${wrongBit}"] button`);
  await page.waitForFunction(() => document.activeElement?.classList.contains('bit'), { timeout: 10000 }).catch(() => {});
  const focused = await page.evaluate(() => document.activeElement?.getAttribute('aria-label'));
  const readBit = want[0].bytes[104] >> 4 & 1;
  check(focused === `byte 2064, bit 4: ${readBit}; flip it`, `the suspect shown in the wave, its bit in focus (${focused})`);
  const caption = await page.$eval('#wave-caption', (e) => e.textContent);
  check(caption === 'fix.bin: byte 2064, bit 4', `the wave's caption names it (${caption})`);
  const cells = await page.$$eval('#wave-bits .bit', (b) => b.length);
  check(cells >= 12 && cells <= 20, `the bits in the wave are controls (${cells})`);
  if (shots) await (await page.$('#wave-box')).screenshot({ path: path.join(shots, 'repair-wave.png') });
  const status = () => page.$eval('#read-status', (e) => [e.textContent, e.classList.contains('error')].join('|'));
  // The overview's band above the program, in the middle of its extent.
  const band = () => page.$eval('#overview', (c) => [...c.getContext('2d').getImageData(Math.round(c.width / 2), 2, 1, 1).data.slice(0, 3)].join(','));
  check(await status() === '1 program found, 1 damaged.|true' && await band() === '204,51,51', `as read: damaged in the status line and the overview (${await status()}, ${await band()})`);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('#programs li pre').textContent.includes('edited'), { timeout: 10000 }).catch(() => {});
  const mended = want[0].entry.replace(/ [0-9A-F]+ !\? ([0-9A-F]+)/, ' $1 edited');
  check(await entry() === 'fix.bin' + mended, `flipped: judged at once by tapesum's rule, edited by hand (${await entry()})`);
  // What sums the rows up follows the edit.
  await page.waitForFunction(() => document.getElementById('read-status').textContent.includes('edited'), { timeout: 10000 }).catch(() => {});
  check(await status() === '1 program found, 1 edited by hand.|false' && await band() === '51,170,51',
        `repaired: the status line and the overview follow (${await status()}, ${await band()})`);
  check(Buffer.compare(await download(), Buffer.from(fixImg)) === 0, 'the download holds the edit, under its own name');
  check(await page.$$eval('#programs .suspects', (s) => s[0].hidden), 'a right checksum has no suspects');
  check(await page.$eval('#wave-bits .bit:focus', (b, v) => b.textContent === String(v) && b.classList.contains('edited'), 1 - readBit).catch(() => false),
        'the wave shows the bit flipped, the focus stays on it');
  const logHref = await page.$eval('#programs li a[download$="-edits.txt"]', (a) => (a.hidden ? '' : a.href));
  const log = logHref ? (await bytesOf(logHref)).toString() : '';
  const at = log.split('\n')[2]?.split(/ +/).pop();
  const hx = (v) => v.toString(16).toUpperCase().padStart(2, '0'), asRead = hx(want[0].bytes[104]), right = hx(fixImg[104]);
  check(log.startsWith(`fix.bin edited by hand, as read from fix.wav\nbyte  where      bit  old  new  at\n0068  2064       4    ${asRead}   ${right}   `) &&
        /^0:01\.8\d\d$/.test(at) && log.split('\n').length === 4, `the edit log (${JSON.stringify(log)})`);
  // Undo: the image as read again, with its own entry and suspects.
  await page.click('#programs li .tools button');
  await page.waitForFunction(() => !document.querySelector('#programs .suspects').hidden, { timeout: 10000 }).catch(() => {});
  check(await entry() === 'fix.bin' + want[0].entry && Buffer.compare(await download(), want[0].bytes) === 0,
        'undo: the image as read, reported as read');
  check(await page.$eval('#programs li a[download$="-edits.txt"]', (a) => a.hidden), 'no edits, no log');
  // The bytes typed over: a wrong value is judged wrong, still edited.
  await page.$eval('#programs details.bytes', (d) => { d.open = true; });
  await page.waitForSelector('#programs details.bytes pre');
  await page.click('#programs details.bytes pre [data-i="104"]');
  await page.keyboard.type(hx(fixImg[104] ^ 1).toLowerCase());
  await page.waitForFunction(() => document.querySelector('#programs li pre').textContent.includes('edited'), { timeout: 10000 }).catch(() => {});
  const sum = ((fixImg[204] << 8) | (fixImg[205] ^ 1)).toString(16).toUpperCase();
  check(await entry() === 'fix.bin' + want[0].entry.replace(/ [0-9A-F]+ !\? ([0-9A-F]+)/, ` ${sum} !? $1 edited`),
        `a byte typed over: judged wrong, edited (${await entry()})`);
  const hexAfter = await page.$eval('#programs details.bytes pre [data-i="104"]', (e) => e.textContent + (e.classList.contains('edited') ? '*' : ''));
  check(hexAfter === hx(fixImg[104] ^ 1) + '*', `the hex view shows the byte typed (${hexAfter})`);
  // A byte typed is the user's decision, never a suspect: the group of
  // the bit it turned names other bytes.
  await page.waitForFunction(() => !document.querySelector('#programs .suspects').hidden, { timeout: 10000 }).catch(() => {});
  const typedSuspects = await page.$$eval('#programs .suspects .group', (gs) => gs.map((g) => [g.dataset.sum, ...[...g.querySelectorAll('tbody tr')].map((tr) => tr.children[0].textContent)]));
  check(typedSuspects.length === 1 && typedSuspects[0][0] === '0' && typedSuspects[0].length > 1 && !typedSuspects[0].includes('2064'),
        `a byte typed is no suspect (${JSON.stringify(typedSuspects)})`);
  const whyTyped = await page.$eval('#programs .suspects .why', (e) => e.textContent).catch(() => '');
  check(whyTyped.startsWith('As edited: flipping the likeliest bit of each group would leave the image wrong '), `why, as edited (${whyTyped})`);
  // A click on a download keeps the byte being typed: the second digit
  // after it still lands.
  await page.click('#programs details.bytes pre [data-i="104"]');
  await page.keyboard.type(right[0]);
  await page.click('#programs li a[download$=".bin"]');
  await page.keyboard.type(right[1]);
  await page.waitForFunction((e) => document.querySelector('#programs li pre').textContent.includes(' edited') &&
                             !document.querySelector('#programs li pre').textContent.includes('!?'), { timeout: 10000 }).catch(() => {});
  check(await entry() === 'fix.bin' + mended && Buffer.compare(await download(), Buffer.from(fixImg)) === 0,
        `typed over again, right: edited (${await entry()})`);
  const log2 = (await bytesOf(await page.$eval('#programs li a[download$="-edits.txt"]', (a) => a.href))).toString().split('\n');
  check(log2.length === 5 && log2[2].startsWith(`0068  2064       all  ${asRead}   ${hx(fixImg[104] ^ 1)}   0:01.8`) &&
        log2[3].startsWith(`0068  2064       all  ${hx(fixImg[104] ^ 1)}   ${right}   0:01.8`),
        `both typed bytes in the log, the second typed across a download's click (${JSON.stringify(log2)})`);
  // Back to the image as read: every edit gone, and Undo brings them back.
  await page.click('#programs li .tools button:nth-of-type(2)');
  await page.waitForFunction(() => !document.querySelector('#programs .suspects').hidden, { timeout: 10000 }).catch(() => {});
  check(await entry() === 'fix.bin' + want[0].entry && Buffer.compare(await download(), want[0].bytes) === 0 &&
        await page.$eval('#programs details.bytes pre [data-i="104"]', (e, v) => e.textContent === v && !e.classList.contains('edited'), asRead) &&
        await page.$eval('#programs li .tools button', (b) => !b.disabled),
        'back to as read, undo still there');
  await page.click('#programs li .tools button');
  await page.waitForFunction(() => document.querySelector('#programs .suspects').hidden, { timeout: 10000 }).catch(() => {});
  check(await entry() === 'fix.bin' + mended && Buffer.compare(await download(), Buffer.from(fixImg)) === 0 &&
        (await bytesOf(await page.$eval('#programs li a[download$="-edits.txt"]', (a) => a.href))).toString().split('\n').length === 5,
        `undo after back to as read: the edits again, their log too (${await entry()})`);
  await page.click('#programs li .tools button:nth-of-type(2)');
  // Merged captures: a program of the second capture comes first (the
  // tape's order), flipped from the list, its wave from its own capture;
  // the other row keeps its own state.
  const wantBoth = expected([wb, fix], 'b');
  const both = await readInPage([wb, fix]);
  check(both.rows.length === 2 && both.rows.every((r, k) => r.text === wantBoth[k].name + wantBoth[k].entry) &&
        wantBoth[0].entry.includes(' !? '), `two captures, the damaged program first (${JSON.stringify(both.rows.map((r) => r.text))})`);
  await page.waitForFunction(() => !document.querySelector('#programs .suspects').hidden, { timeout: 10000 }).catch(() => {});
  await page.click('#programs li .weak button');
  await page.waitForFunction(() => document.querySelectorAll('#wave-bits .bit').length > 0, { timeout: 10000 }).catch(() => {});
  const cap2 = await page.$eval('#wave-caption', (e) => e.textContent);
  check(cap2 === 'b.bin: weak place at 0:01.878, in fix.wav', `the wave of the capture it was read from (${cap2})`);
  await page.click(`#programs .suspects tr[data-bit="${wrongBit}"] button:nth-of-type(2)`);
  await page.waitForFunction(() => document.querySelector('#programs li pre').textContent.includes('edited'), { timeout: 10000 }).catch(() => {});
  const texts = await page.$$eval('#programs li pre', (p) => p.map((x) => x.textContent));
  check(texts[0] === wantBoth[0].name + wantBoth[0].entry.replace(/ [0-9A-F]+ !\? ([0-9A-F]+)/, ' $1 edited') &&
        texts[1] === wantBoth[1].name + wantBoth[1].entry, `flipped from the list, the other row untouched (${JSON.stringify(texts)})`);
  check(await page.$$eval('#programs li a[download$="-edits.txt"]', (l) => !l[0].hidden && l[1].hidden) &&
        await page.$$eval('#programs li .tools button', (b) => !b[0].disabled && b[2].disabled),
        'only the edited row has a log and an undo');
}

// Capturing live, from Chromium's fake sound input fed from a WAV file
// (48 kHz stereo, played in a loop): half a second clipped, then a
// program. The rows are tapeload's for the capture the page keeps, which
// holds the program; the meter moves, the clipping and the leader show.
{
  const loud = path.join(work, 'loud.wav'), soft = path.join(work, 'soft.wav'), fake = path.join(work, 'fake.wav');
  sox('-n', '-r', '48000', '-b', '16', '-c', '2', loud, 'synth', '0.5', 'sine', '1000', 'gain', '+3');
  sox(gap, wc, gap, gap, '-r', '48000', '-b', '16', '-c', '2', soft, 'gain', '-6');
  sox(loud, soft, fake);
  const live = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
           `--use-file-for-fake-audio-capture=${fake}`],
  });
  const lp = await live.newPage();
  await lp.setViewport({ width: 1000, height: 900 });
  lp.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  const watch = async (until, seconds) => {
    const seen = { lines: [], meter: [], clip: false, kinds: {} };
    for (let i = 0; i < seconds * 10; i++) {
      await new Promise((r) => setTimeout(r, 100));
      const s = await lp.evaluate(() => {
        const level = document.getElementById('live-level') || document.createElement('span');
        return [document.getElementById('live-line').textContent, document.getElementById('live-meter').value,
                !document.getElementById('live-clip').hidden, document.getElementById('live-meter').className,
                level.className, level.textContent, getComputedStyle(level).color,
                getComputedStyle(document.getElementById('live-meter'), '::-webkit-meter-optimum-value').backgroundColor];
      });
      seen.lines.push(s[0]);
      seen.meter.push(s[1]);
      seen.clip = seen.clip || s[2];
      if (s[3]) seen.kinds[s[3]] = { label: s[4], words: s[5], color: s[6], bar: s[7] };
      if (await lp.evaluate(until)) break;
    }
    return seen;
  };
  const kept = async () => {
    const href = await lp.$eval('#live-wav', (a) => a.href), name = await lp.$eval('#live-wav', (a) => a.download);
    return { name, path: file(name, await bytesOf(href, lp)) };
  };
  const liveRows = () => lp.$$eval('#programs li', (lis) => lis.map((li) => li.querySelector('pre').textContent));
  await lp.goto(origin, { waitUntil: 'load' });
  await lp.click('#capture');
  const seen = await watch(() => document.querySelectorAll('#programs li').length > 0, 30);
  const during = await liveRows();
  const statusDuring = await lp.$eval('#read-status', (e) => e.textContent);
  if (shots) await (await lp.$('section')).screenshot({ path: path.join(shots, 'live-capture.png') });
  await lp.click('#stop-capture');
  await lp.waitForFunction(() => !document.getElementById('live-wav').hidden, { timeout: 10000 }).catch(() => {});
  const rowsAfter = await liveRows();
  const status = await lp.$eval('#read-status', (e) => e.textContent);
  const captureSummary = await lp.$eval('#live-summary', (e) => [e.hidden ? '' : e.textContent, e.className]).catch(() => ['', '']);
  const share = Number(await lp.$eval('#live', (e) => e.dataset.share));
  const rate = Number(await lp.$eval('#live', (e) => e.dataset.rate));
  const wav = await kept();
  const want = expected([wav.path], wav.name.replace(/\.wav$/, ''));
  check(during.length === 1 && statusDuring === 'Capturing… 1 program found.', `live: the program's row as soon as it is read (${statusDuring})`);
  check(rowsAfter.length === want.length && rowsAfter.every((r, k) => r === want[k].name + want[k].entry) &&
        want.length === 1 && Buffer.compare(want[0].bytes, Buffer.from(c)) === 0,
        `live: the rows are tapeload's for the capture kept, which holds the program (${JSON.stringify(rowsAfter)})`);
  // And tapeload's for the file the input played, but for the times (the
  // capture begins where the input was opened).
  const untimed = (e) => e.replace(/^ {2}\d+:\d\d\.\d{3}-\d+:\d\d\.\d{3}/, '');
  const played = expected([fake], 'fake');
  check(played.length === 1 && untimed(played[0].entry) === untimed(rowsAfter[0].slice(rowsAfter[0].indexOf('  '))),
        `live: the row is tapeload's for the file played, but for the times (${played[0]?.entry})`);
  const images = await lp.$$eval('#programs li a[download$=".bin"]', (a) => a.map((x) => x.href));
  check(images.length === 1 && Buffer.compare(await bytesOf(images[0], lp), Buffer.from(c)) === 0,
        'live: the image downloads byte for byte');
  const head = fs.readFileSync(wav.path).subarray(0, 44);
  const seconds = (fs.statSync(wav.path).size - 44) / (rate * 4);
  check(/^capture-\d{8}-\d{6}\.wav$/.test(wav.name) && head.readUInt32LE(24) === rate && rate >= 44100 && head.readUInt16LE(22) === 2 &&
        head.readUInt16LE(34) === 16 && seconds > 4, `live: the capture kept as a WAV at the input's rate (${wav.name}, ${head.readUInt32LE(24)} Hz, ${head.readUInt16LE(22)} channels, ${head.readUInt16LE(34)} bits, ${seconds.toFixed(1)} s)`);
  check(status === '1 program found.', `live: stop ends it as the end of a recording (${status})`);
  const low = Math.min(...seen.meter), high = Math.max(...seen.meter);
  check(low < -30 && high > -10, `live: the meter moves (${low.toFixed(1)} to ${high.toFixed(1)} dBFS)`);
  check(seen.clip, 'live: clipping is warned of');
  // Too quiet (the silence between), right (the program at -6 dB) and
  // too loud (the sine clipped) each look their own; no peak is -0.0.
  const kinds = seen.kinds;
  check(['quiet', 'right', 'loud'].every((k) => kinds[k] && kinds[k].label === `level ${k}`) &&
        new Set(Object.values(kinds).map((k) => k.color)).size === 3 &&
        kinds.quiet.words === 'too quiet: turn the level up' && kinds.right.words === 'level right' &&
        kinds.loud.words === 'too loud: turn the level down', `live: too quiet, right and too loud look apart (${JSON.stringify(kinds)})`);
  check(!seen.lines.some((l) => l.includes('-0.0 dBFS')) && seen.lines.some((l) => l.includes('peak 0.0 dBFS')),
        'live: full scale reads 0.0 dBFS, never -0.0');
  // After Stop, a summary of the capture says that it clipped.
  check(/^The capture: 0:\d\d\.\d{3} long, peak 0\.0 dBFS, \d+\.\d % of the samples clipped \(0:00\.\d{3} in all\)\. Clipping flattens the edges the bits are read from: capture again with the level a few dB lower\.$/.test(captureSummary[0]) &&
        captureSummary[1] === 'summary loud' && !captureSummary[0].includes('0:00.000 in all'),
        `live: after Stop, the capture's summary (${captureSummary.join(' | ')})`);
  check(seen.lines.some((l) => /^\d:\d\d\.\d{3}  peak -?\d+\.\d dBFS  clipped \d+\.\d %  leader, speed 1\.0\d  programs 0$/.test(l)),
        `live: the leader and the deck's speed show (${seen.lines.find((l) => l.includes('leader'))})`);
  console.log(`timing: the live decoder at ${rate} Hz stereo takes ${(share * 100).toFixed(1)} % of one core`);
  check(share > 0 && share < 0.5, 'live: the decoder keeps up with room to spare');

  // The room for a capture ends: said first, then the capture stops and
  // keeps what it has.
  const room = rate * 4 * 3;
  await lp.goto(`${origin}/?room=${room}`, { waitUntil: 'load' });
  await lp.click('#capture');
  await lp.waitForFunction(() => !document.getElementById('live-room').hidden, { timeout: 10000 }).catch(() => {});
  const warned = await lp.$eval('#live-room', (e) => (e.hidden ? '' : e.textContent));
  check(warned === 'Room for 0:03 more of this capture: it stops then, and keeps what it has.', `live: the room's end said before (${warned})`);
  await lp.waitForFunction(() => !document.getElementById('live-wav').hidden, { timeout: 10000 }).catch(() => {});
  const full = await lp.$eval('#read-status', (e) => e.textContent);
  const cut = await kept(), cutRows = await liveRows(), cutWant = expected([cut.path], cut.name.replace(/\.wav$/, ''));
  check(full.endsWith(' The page\'s room for a capture is full: it stopped at 0:03.000 and keeps what it has.') &&
        fs.statSync(cut.path).size === 44 + room && cutRows.length === cutWant.length &&
        cutRows.every((r, k) => r === cutWant[k].name + cutWant[k].entry), `live: the room full, what it has kept (${full})`);

  // The input stops: its message, and the capture ends there, kept.
  await lp.goto(origin, { waitUntil: 'load' });
  await lp.click('#capture');
  await lp.waitForFunction(() => document.getElementById('live-line').textContent.startsWith('0:01'), { timeout: 10000 }).catch(() => {});
  await lp.evaluate(() => capture.stream.getAudioTracks()[0].dispatchEvent(new Event('ended')));
  await lp.waitForFunction(() => !document.getElementById('live-wav').hidden, { timeout: 10000 }).catch(() => {});
  const gone = await lp.$eval('#read-status', (e) => e.textContent);
  check(gone.endsWith(' The sound input stopped; the capture ends there.') && (await kept()).name.endsWith('.wav'),
        `live: an input that stops (${gone})`);
  await live.close();

  // A live capture of over half a minute holds every frame the input gave,
  // none put in (the audio graph's way put 10 ms of silence in about 30 s
  // in, where its clock and the fake input's parted): the input plays a
  // ramp whose every step is 7, so the kept WAV shows any frame gained or
  // lost. And where the input's times jump, the page says so.
  const ramp = path.join(work, 'ramp.wav');
  {
    const rampRate = 44100, frames = rampRate * 40, b = Buffer.alloc(44 + frames * 4);
    b.write('RIFF', 0); b.writeUInt32LE(36 + frames * 4, 4); b.write('WAVEfmt ', 8);
    b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(2, 22); b.writeUInt32LE(rampRate, 24);
    b.writeUInt32LE(rampRate * 4, 28); b.writeUInt16LE(4, 32); b.writeUInt16LE(16, 34); b.write('data', 36); b.writeUInt32LE(frames * 4, 40);
    for (let i = 0; i < frames; i++) {
      const v = ((i * 7) % 65536) - 32768;
      b.writeInt16LE(v, 44 + i * 4);
      b.writeInt16LE(v, 46 + i * 4);
    }
    fs.writeFileSync(ramp, b);
  }
  const rb = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${ramp}`],
  });
  const rp = await rb.newPage();
  const capture = async (at, seconds) => {
    await rp.goto(at, { waitUntil: 'load' });
    await rp.click('#capture');
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const during = await rp.evaluate(() => [document.getElementById('live-line').textContent,
                                            document.getElementById('live-jump').hidden ? '' : document.getElementById('live-jump').textContent]).catch(() => ['', '']);
    await rp.click('#stop-capture');
    await rp.waitForFunction(() => !document.getElementById('live-wav').hidden, { timeout: 20000 }).catch(() => {});
    const href = await rp.$eval('#live-wav', (a) => a.href);
    const after = await rp.evaluate(() => [document.getElementById('read-status').textContent,
                                           document.getElementById('live-summary').textContent]).catch(() => ['', '']);
    return { during, after, wav: await bytesOf(href, rp) };
  };
  const long = await capture(origin, 33);
  const steps = [];
  {
    const w = long.wav, n = (w.length - 44) / 4;
    let i = 0;
    while (i < n && w.readInt16LE(44 + i * 4) === 0) i++;
    for (i++; i < n; i++) {
      const d = (w.readInt16LE(44 + i * 4) - w.readInt16LE(40 + i * 4) + 65536) % 65536;
      if (Math.abs(d - 7) > 2) steps.push([i, d]);
    }
    check(n > 44100 * 32 && steps.length === 0 && !long.after[0].includes('sound input'),
          `live: a 33-second capture holds every frame the input gave, none put in (${(n / 44100).toFixed(1)} s, ${steps.length} breaks${steps.length ? ' from ' + (steps[0][0] / 44100).toFixed(3) + ' s' : ''}; ${long.after[0]})`);
  }
  const jumped = await capture(`${origin}/?lose=1`, 3);
  const said = 'The sound input lost 10 ms of audio against the time elapsed, in 1 place (at 0:01.';
  check(jumped.during[0].endsWith('  audio lost 10 ms') && jumped.during[1].startsWith(said) &&
        jumped.after[0].includes(` ${said}`) && jumped.after[1].includes(` ${said}`),
        `live: audio the input lost is said live, after Stop and with the rows (${JSON.stringify([jumped.during, jumped.after])})`);
  await rb.close();

  // No permission, no device: one message each.
  for (const [args, said] of [[['--deny-permission-prompts', '--use-fake-device-for-media-stream'], 'The page may not use the sound input: permission was refused.'],
                              [[], 'No sound input found.']]) {
    const b = await puppeteer.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args: ['--no-sandbox', ...args] });
    const p = await b.newPage();
    await p.goto(origin, { waitUntil: 'load' });
    await p.click('#capture');
    await p.waitForFunction(() => document.getElementById('read-status').textContent !== '', { timeout: 10000 }).catch(() => {});
    const got = await p.$eval('#read-status', (e) => e.textContent);
    check(got === said && await p.$eval('#capture', (e) => !e.disabled), `live: ${said}`);
    await b.close();
  }
}

// How long a 20-minute 44.1 kHz capture takes, where TIMING is set.
if (process.env.TIMING) {
  const parts = [];
  for (let k = 0; k < 6; k++) parts.push(recorded(`long${k}`, image(0x1000 * k, 16384, 10 + k)), gap);
  const long8 = path.join(work, 'long8k.wav'), long = path.join(work, 'long.wav');
  sox(...parts, long8);
  sox(long8, '-r', '44100', '-b', '16', long);
  const t0 = Date.now();
  const r = await readInPage([long]);
  const seconds = (Date.now() - t0) / 1000;
  check(r.rows.length === 6, 'the 20-minute capture: 6 images');
  console.log(`timing: a ${Math.round(Number(execFileSync('soxi', ['-D', long], { encoding: 'utf8' })))} s capture at 44.1 kHz read in ${seconds.toFixed(1)} s (target 15 s)`);
  // What decoding 48 kHz stereo costs, against the time it plays: the
  // share of one core a live capture at that rate takes, beside what the
  // live test measured at the fake input's rate.
  const long48 = path.join(work, 'long48.wav');
  sox(long8, '-r', '48000', '-b', '16', '-c', '2', long48, 'trim', '0', '200');
  const t1 = Date.now();
  await readInPage([long48]);
  const took = (Date.now() - t1) / 1000;
  console.log(`timing: 200 s of 48 kHz stereo read in ${took.toFixed(1)} s: ${(took / 2).toFixed(1)} % of one core as it plays`);
}

// Messages.
const junk = file('junk.wav', Uint8Array.from({ length: 5000 }, (_, i) => (i * 7919) & 255));
let got = await readInPage([junk]);
check(got.status === 'Not a recording: junk.wav' && got.rows.length === 0, 'not audio: its message');
const silence = path.join(work, 'silence.wav');
sox('-n', '-r', '44100', '-b', '16', silence, 'trim', '0', '5');
got = await readInPage([silence]);
check(got.status === 'No tape signal found.' && got.rows.length === 0, 'no signal: its message');
// Below 8000 Hz: refused with tapeload's own message.
const slow = path.join(work, 'slow.wav');
sox(wa, '-r', '6000', slow);
got = await readInPage([slow]);
let said = '';
try { execFileSync(tapeload, [slow, path.join(work, 'slow.bin')], { stdio: 'pipe' }); } catch (e) { said = e.stderr.toString(); }
check(got.status + '\n' === said && got.rows.length === 0, `below 8000 Hz: ${got.status}`);
// A capture that cannot be read ends the reading: what came before is
// shown, then its message, which nothing overwrites.
const forty = path.join(work, 'forty.wav');
sox('-n', '-r', '8000', '-c', '40', forty, 'trim', '0', '1');
got = await readInPage([three, forty]);
check(got.rows.length === 3 && got.status === '3 programs found. Not a recording: forty.wav',
      `a capture the page cannot read after one it can (${got.status})`);
got = await readInPage([three, junk]);
const afterJunk = expected([three, junk], 'three');
check(got.rows.length === 3 && got.rows.every((r, k) => r.text === afterJunk[k].name + afterJunk[k].entry) &&
      got.status === '3 programs found. Not a recording: junk.wav', `not audio after a capture (${got.status})`);
// A damaged FLAC frame: the browser's decoder leaves it out; the page puts
// silence back at its place and says so, so that the times after it are
// tapeload's.
{
  const flac = path.join(work, 'three.flac');
  sox(three, '-r', '44100', '-b', '16', flac);
  const bytes = fs.readFileSync(flac);
  // Within one frame: a little after the first frame header (its sync
  // code, 0xFFF8) from two fifths of the file on.
  let at = Math.floor(bytes.length * 2 / 5);
  while (at + 1 < bytes.length && !(bytes[at] === 0xff && (bytes[at + 1] & 0xfe) === 0xf8)) at++;
  let x = 5;
  for (let i = 0; i < 64; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    bytes[at + 100 + i] = x >>> 24;
  }
  const damaged = file('damaged.flac', bytes);
  const want = expected([damaged], 'damaged');
  const got = await readInPage([damaged]);
  const from = (want.skipped || [''])[0].split('  ')[1]?.split('-')[0];
  const last = want[want.length - 1], row = got.rows[got.rows.length - 1];
  check(from && got.status.includes(`damaged.flac: damaged audio skipped, ${from}-`) &&
        await page.$eval('#read-status', (e) => e.classList.contains('error')),
        `a damaged FLAC frame: said where tapeload says it (${got.status}; ${want.skipped})`);
  check(row && row.text === last.name + last.entry && Buffer.compare(row.bytes, last.bytes) === 0,
        `a damaged FLAC frame: the program after it as tapeload reads it, at its times (${row?.text})`);
}
// A WAV that runs past the length in its header is read to its end, as
// tapeload reads it; a chunk after the samples ends them.
{
  const full = fs.readFileSync(three);
  const runs = Buffer.from(full);
  runs.writeUInt32LE(12000, 40);
  const finished = Buffer.concat([full.subarray(0, 44 + 12000), Buffer.from('LIST\x0c\0\0\0INFOISFT\0\0\0\0', 'latin1')]);
  finished.writeUInt32LE(12000, 40);
  for (const [name, bytes] of [['runs-on.wav', runs], ['finished.wav', finished]]) {
    const f = file(name, bytes);
    const want = expected([f], name.replace('.wav', ''));
    const got = await readInPage([f]);
    check(want.length === (name === 'runs-on.wav' ? 3 : 1) && got.rows.length === want.length &&
          got.rows.every((r, k) => r.text === want[k].name + want[k].entry && Buffer.compare(r.bytes, want[k].bytes) === 0),
          `${name}: ${want.length} programs, as tapeload reads them`);
  }
}
// A chosen file that changed or went away before the page read it: its
// read fails as the browser fails it (NotReadableError), which is said
// once, and the other files are read.
{
  const gone = file('gone.wav', fs.readFileSync(wc));
  for (const order of [[three, gone], [gone, three]]) {
    await page.goto(origin, { waitUntil: 'load' });
    await page.evaluate(() => {
      const slice = Blob.prototype.slice, whole = Blob.prototype.arrayBuffer;
      const fail = () => Promise.reject(new DOMException('The file changed.', 'NotReadableError'));
      Blob.prototype.slice = function (...args) {
        const part = slice.apply(this, args);
        if (this.name === 'gone.wav') part.arrayBuffer = fail;
        return part;
      };
      Blob.prototype.arrayBuffer = function () { return this.name === 'gone.wav' ? fail() : whole.call(this); };
    });
    await (await page.$('#capture-files')).uploadFile(...order);
    await page.waitForFunction(() => !['', 'Reading…'].includes(document.getElementById('read-status').textContent),
                               { timeout: 20000 }).catch(() => {});
    const status = await page.$eval('#read-status', (e) => e.textContent);
    const rows = await page.$$eval('#programs li pre', (l) => l.length);
    check(rows === 3 && status === '3 programs found. Cannot read gone.wav: changed or removed since chosen; choose it again.',
          `a file gone before it was read, ${path.basename(order[0])} first: said, the other read (${status}, ${rows} rows)`);
  }
}
// A page whose module is missing says so.
got = await readInPage([wa], `${origin}/half/`);
check(got.status.startsWith('The page could not start its decoder') && got.rows.length === 0,
      `a half-built page (${got.status})`);

// The page's own policy is in force, and loading it raises no complaint.
complaints.length = 0;
await page.goto(origin, { waitUntil: 'load' });
await new Promise((r) => setTimeout(r, 500));
check(complaints.length === 0, `no console error or failed request on load${complaints.length ? ': ' + complaints.join('; ') : ''}`);
// Headless Chromium asks for no icon; a browser does, unless the page
// names one it already holds.
check(await page.$eval('link[rel=icon]', (l) => l.href.startsWith('data:')).catch(() => false),
      'the page names its icon, so no browser asks for /favicon.ico');
check(await page.evaluate(() => new Promise((r) => {
  document.addEventListener('securitypolicyviolation', () => r(!window.ran), { once: true });
  const script = document.createElement('script');
  script.textContent = 'window.ran = true';
  document.head.append(script);
  setTimeout(() => r(false), 2000);
})), 'the Content-Security-Policy refuses a script that is not the page\'s own');
check(await page.$eval('#play', (b) => b.disabled && Number(getComputedStyle(b).opacity) < 1),
      'a disabled button looks disabled');

// The WAV made in the page is sonotape's.
const bin = file('play.bin', a);
await (await page.$('#image-file')).uploadFile(bin);
await page.waitForFunction(() => !document.getElementById('wav-download').hidden, { timeout: 60000 });
const wav = await bytesOf(await page.$eval('#wav-download', (e) => e.href));
const want = fs.readFileSync(wa);
check(Buffer.compare(wav, want) === 0, 'WAV byte for byte what sonotape writes');
const facts = await page.$$eval('#image-facts > *', (e) => e.map((x) => x.textContent).join('|'));
// The image's own checksum bytes, high then low, are what tapesum computes.
const sum = ((a[a.length - 2] << 8) | a[a.length - 1]).toString(16).toUpperCase();
check(facts === `Image|play.bin|Start|2000|End|25DB|Checksum|${sum}`, `image facts as tapesum gives them, labelled (${facts})`);
// Playing: the progress moves, stop ends it.
await page.click('#play');
await page.waitForFunction(() => document.getElementById('play-progress').value > 0, { timeout: 10000 })
  .then(() => check(true, 'playing moves the progress bar'), () => check(false, 'playing moves the progress bar'));
const length = await page.$eval('#play-time', (e) => e.textContent);
check(length === `0:${String(Math.floor((a.length + 53) * 96 / 8000)).padStart(2, '0')}`, `its length in minutes and seconds (${length})`);
await page.click('#stop');
check(await page.$eval('#play-progress', (e) => e.value) === 0, 'stop ends it');

// A wrong checksum and an image cut short, in tapesum's words.
const factsOf = async (name, bytes) => {
  await (await page.$('#image-file')).uploadFile(file(name, bytes));
  await page.waitForFunction((n) => document.querySelector('#image-facts dd')?.textContent === n, { timeout: 60000 }, name);
  return page.$$eval('#image-facts > *', (e) => e.map((x) => x.textContent).join('|'));
};
const wrong = Buffer.from(a);
wrong[wrong.length - 1] ^= 1;
const stored = (((wrong[wrong.length - 2] << 8) | wrong[wrong.length - 1])).toString(16).toUpperCase();
const badFacts = await factsOf('wrong.bin', wrong);
check(badFacts === `Image|wrong.bin|Start|2000|End|25DB|Checksum|${sum} !? ${stored}`, `a wrong checksum beside the stored one (${badFacts})`);
const shortFacts = await factsOf('short.bin', a.subarray(0, 100));
check(shortFacts === 'Image|short.bin|Start|2000|End|25DB|Checksum|Too early EOF !', `an image cut short (${shortFacts})`);


// A phone's width: nothing wider than the screen.
await page.setViewport({ width: 360, height: 740 });
await readInPage([three]);
const wide = await page.evaluate(() => document.documentElement.scrollWidth);
check(wide <= 360, `readable on a phone's width (${wide} px wide)`);
await page.setViewport({ width: 1000, height: 900 });

// Keyboard: a drop zone opens the file chooser with Enter.
const chooser = page.waitForFileChooser({ timeout: 5000 });
await page.focus('#capture-drop');
await page.keyboard.press('Enter');
await chooser.then(() => check(true, 'Enter on a drop zone opens the chooser'),
                   () => check(false, 'Enter on a drop zone opens the chooser'));

check(foreign.length === 0, `no request outside the page's origin${foreign.length ? ': ' + foreign.join(' ') : ''}`);
await browser.close();
server.close();
fs.rmSync(work, { recursive: true, force: true });
console.log(failures === 0 ? 'all browser cases pass' : `${failures} browser checks failed`);
process.exit(failures === 0 ? 0 : 1);
