// The page: captures in, images out; an image in, its recording out.
'use strict';

const MaxGiven = 1 << 20; // the largest image the page encodes
// Compressed captures are decoded whole by the browser, which holds every
// sample as a float: beyond this size it gives up, and tapeload is the way.
const MaxDecoded = 512 << 20;
const $ = (id) => document.getElementById(id);
let captureName = 'tape';

// One worker reads captures and encodes images; a new choice of captures
// while one is being read starts a new worker, so the first reading's
// results can never reach the page.
let worker = null;
let reading = 0; // the choice being read, 0 for none
let choices = 0;
let dead = null; // why the worker could not start
const NoDecoder = 'The page could not start its decoder (tapeweb.js or tapeweb.wasm did not load).';
function startWorker() {
  worker = new Worker('worker.js');
  worker.onmessage = onWorkerMessage;
  worker.onerror = (e) => {
    e.preventDefault();
    dead = NoDecoder;
    stopped(dead);
  };
}

// The chunks of a WAV or RF64 (little-endian) or AIFF (big-endian) file
// found in its first bytes `b`: id, where its body begins, its length.
function chunks(b) {
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const text = (at, n) => String.fromCharCode(...b.subarray(at, at + n));
  if (b.length < 12) return null;
  const riff = (text(0, 4) === 'RIFF' || text(0, 4) === 'RF64') && text(8, 4) === 'WAVE';
  const form = text(0, 4) === 'FORM' && (text(8, 4) === 'AIFF' || text(8, 4) === 'AIFC');
  if (!riff && !form) return null;
  const list = { aifc: text(8, 4) === 'AIFC', little: riff, v, text, found: Object.create(null) };
  for (let at = 12; at + 8 <= b.length;) {
    const id = text(at, 4), len = v.getUint32(at + 4, riff);
    if (!(id in list.found)) list.found[id] = { at: at + 8, len };
    if (id === 'data' || id === 'SSND') break; // the samples: nothing after them is needed
    at += 8 + len + (len & 1);
  }
  return list;
}

// The rate a file was recorded at, from its header, so that it is decoded
// at its own rate and not resampled: WAV, AIFF, FLAC, Ogg (Vorbis, Opus),
// MP3. Null when the header says nothing the page knows.
function fileRate(b) {
  const c = chunks(b), fmt = c && c.found[c.little ? 'fmt ' : 'COMM'];
  if (fmt) return c.little ? c.v.getUint32(fmt.at + 4, true) : aiffRate(c.v, fmt.at);
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const text = (at, n) => String.fromCharCode(...b.subarray(at, at + n));
  if (b.length >= 26 && text(0, 4) === 'fLaC') return (v.getUint32(18) >>> 12) & 0xfffff;
  if (b.length >= 64 && text(0, 4) === 'OggS') {
    const at = 28;
    if (text(at + 1, 6) === 'vorbis') return v.getUint32(at + 12, true);
    if (text(at, 8) === 'OpusHead') return 48000;
  }
  // MP3: skip an ID3 tag, then read the first frame header.
  let at = 0;
  if (text(0, 3) === 'ID3' && b.length > 10) {
    at = 10 + ((b[6] & 0x7f) << 21 | (b[7] & 0x7f) << 14 | (b[8] & 0x7f) << 7 | (b[9] & 0x7f));
  }
  for (; at + 4 <= b.length && at < 1 << 16; at++) {
    if (b[at] !== 0xff || (b[at + 1] & 0xe0) !== 0xe0) continue;
    const version = (b[at + 1] >> 3) & 3, index = (b[at + 2] >> 2) & 3;
    if (version === 1 || index === 3) continue;
    const base = [11025, 12000, 8000][index];
    return version === 3 ? base * 4 : version === 2 ? base * 2 : base;
  }
  return null;
}

// An AIFF COMM chunk's rate (from its body at `at`): an 80-bit extended float.
function aiffRate(v, at) {
  const exp = v.getUint16(at + 8) & 0x7fff, mant = v.getUint32(at + 10);
  return Math.round(mant * Math.pow(2, exp - 16383 - 31));
}

// Where the samples of an uncompressed WAV, RF64 or AIFF capture lie in
// the file and how they are stored, from its first bytes `b` and the
// file's size, so that the worker reads them in slices straight from the
// file, whatever its size. Null for anything else (the browser decodes
// it).
function pcmLayout(b, size) {
  const c = chunks(b);
  if (!c) return null;
  const { v, text, found } = c;
  const within = (at) => at + 8 <= b.length;
  const data = (start, length) => Math.max(0, Math.min(length, size - start));
  if (c.little) {
    const fmt = found['fmt '], samples = found.data, ds64 = found.ds64;
    if (!fmt || !samples || fmt.len < 16 || !within(fmt.at + 8)) return null;
    let tag = v.getUint16(fmt.at, true);
    if (tag === 0xfffe && fmt.len >= 26 && within(fmt.at + 18)) tag = v.getUint16(fmt.at + 24, true);
    const channels = v.getUint16(fmt.at + 2, true), rate = v.getUint32(fmt.at + 4, true);
    const bits = v.getUint16(fmt.at + 14, true);
    const kind = tag === 1 ? { 8: 'u8', 16: 's16', 24: 's24', 32: 's32' }[bits]
      : tag === 3 ? { 32: 'f32', 64: 'f64' }[bits] : undefined;
    if (!kind || channels < 1 || rate < 1) return null;
    // RF64 keeps the length in its ds64 chunk; a capture made while it
    // was sent gives none, and goes on to the file's end.
    const big = ds64 && within(ds64.at + 8) ? v.getUint32(ds64.at + 8, true) + v.getUint32(ds64.at + 12, true) * 2 ** 32 : -1;
    // A length ending at 2 GiB or beyond is a placeholder too (SoX writes
    // about 2 GiB into a pipe): the samples go on to the file's end.
    const len = samples.len;
    const placeholder = len === 0 || samples.at + len >= 0x7f000000;
    const length = len === 0xffffffff && big >= 0 ? big : placeholder ? Infinity : len;
    return { rate, channels, kind, little: true, bytes: bits / 8, start: samples.at, length: data(samples.at, length) };
  }
  const comm = found.COMM, ssnd = found.SSND;
  if (!comm || !ssnd || !within(comm.at + 10) || !within(ssnd.at)) return null;
  const codec = c.aifc && within(comm.at + 14) ? text(comm.at + 18, 4) : 'NONE';
  const channels = v.getUint16(comm.at), bits = v.getUint16(comm.at + 6), rate = aiffRate(v, comm.at);
  const kind = codec === 'NONE' || codec === 'twos' || codec === 'sowt' ? { 8: 's8', 16: 's16', 24: 's24', 32: 's32' }[bits]
    : codec === 'fl32' || codec === 'FL32' ? 'f32' : codec === 'fl64' || codec === 'FL64' ? 'f64' : undefined;
  if (!kind || channels < 1 || rate < 1) return null;
  const start = ssnd.at + 8 + v.getUint32(ssnd.at);
  return { rate, channels, kind, little: codec === 'sowt', bytes: kind[0] === 'f' ? Number(kind.slice(1)) / 8 : bits / 8,
           start, length: data(start, ssnd.len - 8) };
}

// A FLAC file's length in samples, from its STREAMINFO; 0 for anything
// else.
function flacLength(b) {
  if (b.length < 42 || String.fromCharCode(...b.subarray(0, 4)) !== 'fLaC') return 0;
  return (b[21] & 15) * 2 ** 32 + new DataView(b.buffer, b.byteOffset, b.byteLength).getUint32(22);
}

// Where a FLAC file's frames do not decode: a frame whose checksum
// (CRC-16 over it) is wrong, or samples with no frame whose header
// (CRC-8) holds them. Returns the file's length in samples from its
// STREAMINFO and the runs of damaged samples, null for a file that is no
// FLAC the page can follow.
function flacDamage(b) {
  const total = flacLength(b);
  if (total === 0) return null;
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const fixed = v.getUint16(8);
  let at = 4;
  for (let last = false; !last && at + 4 <= b.length;) {
    last = (b[at] & 0x80) !== 0;
    at += 4 + (b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]);
  }
  const crc8 = new Uint8Array(256), crc16 = new Uint16Array(256);
  for (let i = 0; i < 256; i++) {
    let c = i, d = i << 8;
    for (let k = 0; k < 8; k++) {
      c = (c << 1 ^ (c & 0x80 ? 7 : 0)) & 0xff;
      d = (d << 1 ^ (d & 0x8000 ? 0x8005 : 0)) & 0xffff;
    }
    crc8[i] = c;
    crc16[i] = d;
  }
  // The frame header at `p`: its first sample and its samples, or null.
  const header = (p) => {
    if (p + 6 > b.length || b[p] !== 0xff || (b[p + 1] & 0xfe) !== 0xf8) return null;
    const code = b[p + 2] >> 4, rate = b[p + 2] & 15;
    if (code === 0 || rate === 15) return null;
    let q = p + 4;
    const lead = b[q++];
    let ones = 0;
    while (ones < 8 && lead & 0x80 >> ones) ones++;
    if (ones === 1 || ones > 7) return null;
    let num = ones === 0 ? lead : lead & (1 << 7 - ones) - 1;
    for (let k = 1; k < ones; k++) {
      if (q >= b.length || (b[q] & 0xc0) !== 0x80) return null;
      num = num * 64 + (b[q++] & 0x3f);
    }
    let size = code === 1 ? 192 : code <= 5 ? 576 << code - 2 : code >= 8 ? 256 << code - 8 : 0;
    if (code === 6) size = b[q++] + 1;
    if (code === 7) size = (b[q++] << 8 | b[q++]) + 1;
    q += rate === 12 ? 1 : rate === 13 || rate === 14 ? 2 : 0;
    if (q >= b.length) return null;
    let c = 0;
    for (let i = p; i < q; i++) c = crc8[c ^ b[i]];
    if (c !== b[q]) return null;
    return { first: b[p + 1] & 1 ? num : num * fixed, size };
  };
  const damage = [];
  const lose = (from, end) => {
    const d = damage[damage.length - 1];
    if (d && d.end >= from) d.end = Math.max(d.end, end);
    else damage.push({ from, end });
  };
  // Frame after frame: each ends where the header of the next sample is.
  let due = 0, h = null, p = at;
  for (; p < b.length && !(h = header(p)); p++);
  while (h) {
    if (h.first > due) lose(due, h.first);
    const next = h.first + h.size;
    let q = p + 6, n = null;
    for (; q < b.length; q++) {
      const k = header(q);
      if (k && k.first >= next) {
        n = k;
        break;
      }
    }
    let c = 0;
    for (let i = p; i < q - 2; i++) c = (c << 8 & 0xff00) ^ crc16[c >> 8 ^ b[i]];
    if (n && n.first > next) lose(next, n.first);
    if (c !== (b[q - 2] << 8 | b[q - 1])) lose(h.first, next);
    due = next;
    p = q;
    h = n;
  }
  if (due < total) lose(due, total);
  return { total, damage };
}

// Decodes a capture the browser's own decoder reads. A FLAC frame that is
// damaged is left out by it, and the times after it would come early:
// where one stretch was lost, silence of its length goes back in at its
// place, as tapeload reads it; the stretches are told in `skipped`.
// The bytes [from, to) of a chosen file; null where it changed or went
// away since it was chosen.
async function readBytes(file, from, to) {
  try {
    return new Uint8Array(await file.slice(from, to).arrayBuffer());
  } catch (e) {
    return null;
  }
}

async function decode(file, bytes) {
  const rate = fileRate(bytes) || 48000;
  // Taken before the browser takes the bytes.
  const total = flacLength(bytes);
  const ctx = new OfflineAudioContext(1, 1, Math.min(rate, 384000));
  const audio = await ctx.decodeAudioData(bytes.buffer);
  let channels = [];
  for (let c = 0; c < audio.numberOfChannels; c++) channels.push(audio.getChannelData(c));
  const skipped = [];
  const lost = audio.sampleRate === rate && total > audio.length ? total - audio.length : 0;
  if (lost > 0) {
    // Its frames are looked at only where the browser gave fewer samples
    // than the file holds: read again, as the browser has the first copy.
    const again = await readBytes(file, 0, file.size);
    const flac = again ? flacDamage(again) : null;
    const at = flac && flac.damage.length === 1 ? flac.damage[0].from : -1;
    if (at >= 0 && at <= audio.length) {
      channels = channels.map((x) => {
        const y = new Float32Array(x.length + lost);
        y.set(x.subarray(0, at));
        y.set(x.subarray(at), at + lost);
        return y;
      });
      skipped.push({ from: at / rate, to: (at + lost) / rate });
    } else {
      // Where the browser's decoder left out what cannot be told.
      skipped.push({ lost: lost / rate });
    }
  }
  return { name: file.name, rate: audio.sampleRate, channels, skipped };
}

function setStatus(text, error) {
  const s = $('read-status');
  s.textContent = text;
  s.classList.toggle('error', !!error);
}

function imageName(k) {
  return k === 1 ? `${captureName}.bin` : `${captureName}-${k}.bin`;
}

// The reading ended with `message` and nothing to show.
function stopped(message) {
  reading = 0;
  $('read-progress').hidden = true;
  setStatus(message, true);
}

async function readCaptures(files) {
  if (files.length === 0) return;
  if (dead) return stopped(dead);
  if (capture) return setStatus('A capture is under way: stop it before reading files.', true);
  const choice = ++choices;
  if (reading) {
    worker.terminate();
    startWorker();
  }
  reading = choice;
  clearRows();
  captureName = files[0].name.replace(/\.[^.]*$/, '') || 'tape';
  setStatus('Reading…');
  const progress = $('read-progress');
  progress.hidden = false;
  progress.value = 0;
  // As tapeload does: a capture that cannot be read ends the reading, and
  // what the ones before it gave is still shown, then its message.
  const captures = [];
  let failure = null;
  // A file that changed or went away after it was chosen cannot be read:
  // it is said once, and the others are read.
  const gone = [], skips = [];
  for (const f of files) {
    const head = await readBytes(f, 0, 1 << 20);
    if (choice !== reading) return;
    if (!head) {
      gone.push(f.name);
      continue;
    }
    const rate = fileRate(head);
    if (rate !== null && rate < 8000) {
      failure = `Sample rate ${rate} Hz is below 8000 Hz.`;
      break;
    }
    const layout = pcmLayout(head, f.size);
    const whole = layout ? layout.start + layout.length - layout.length % (layout.bytes * layout.channels) : 0;
    if (layout && layout.little && whole + 9 <= f.size) {
      // A capture that ran past the length its header gave: what follows
      // the samples is more of them, unless it is a chunk (a LIST, a cue).
      const next = await readBytes(f, whole, whole + 9);
      if (choice !== reading) return;
      if (!next) {
        gone.push(f.name);
        continue;
      }
      const chunk = (at) => next.subarray(at, at + 4).every((c) => c >= 0x20 && c <= 0x7e);
      if (!chunk(0) && !(next[0] === 0 && chunk(1))) layout.length = f.size - layout.start;
    }
    if (layout) {
      captures.push({ name: f.name, file: f, layout });
      continue;
    }
    if (f.size > MaxDecoded) {
      failure = `${f.name} is larger than ${MaxDecoded >> 20} MiB, the most this page decodes: read it with tapeload.`;
      break;
    }
    const bytes = await readBytes(f, 0, f.size);
    if (choice !== reading) return;
    if (!bytes) {
      gone.push(f.name);
      continue;
    }
    try {
      captures.push(await decode(f, bytes));
    } catch (e) {
      failure = `Not a recording: ${f.name}`;
      break;
    }
    if (choice !== reading) return;
    // Audio lost is said, and shows in the status, as tapeload says it.
    for (const k of captures[captures.length - 1].skipped) {
      const [a, b] = (await texts(k.lost === undefined ? [k.from, k.to] : [k.lost])).times;
      if (choice !== reading) return;
      skips.push(`${f.name}: damaged audio skipped, ${k.lost === undefined ? `${a}-${b}` : `${a} in all, the times after it early`}.`);
    }
  }
  if (skips.length > 0) failure = failure ? `${skips.join(' ')} ${failure}` : skips.join(' ');
  if (gone.length > 0) {
    const said = `Cannot read ${gone.join(', ')}: changed or removed since chosen; choose ${gone.length > 1 ? 'them' : 'it'} again.`;
    failure = failure ? `${said} ${failure}` : said;
  }
  if (captures.length === 0) return stopped(failure);
  const transfer = captures.flatMap((c) => (c.channels ? c.channels.map((ch) => ch.buffer) : []));
  // Entries say how many captures were given, as tapeload's do.
  worker.postMessage({ kind: 'read', choice, captures, given: files.length, failure }, transfer);
}

// ---- Seeing the result.

let overview = null;

// Times and image bytes as the report writes them, from the library in
// the worker: `times` in seconds, `places` as [row, byte]. Resolves to the
// texts of both.
const formatting = new Map();
let formats = 0;
function texts(times, places = []) {
  const ask = ++formats;
  const at = places.map(([row, i]) => [row.read[0] << 8 | row.read[1], row.p.total, i]);
  return new Promise((resolve) => {
    formatting.set(ask, resolve);
    worker.postMessage({ kind: 'format', ask, times, places: at });
  });
}

const OverviewBand = 8; // px of each program's colour above and below the wave
function drawOverview() {
  const env = overview;
  const canvas = $('overview');
  $('overview-box').hidden = !env;
  if (!env) return;
  const w = canvas.width = canvas.clientWidth || 800, h = canvas.height;
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, w, h);
  const seconds = env.length / env.rate;
  const x = (t) => t / seconds * w;
  // Each program a pale field with a strong band above and below the
  // wave, so that its colour shows whatever the level (a full-scale
  // recording fills the field).
  const first = rows.filter((r) => r.p.recording === 0), band = OverviewBand, mid = h / 2 - band;
  for (const r of first) {
    const x0 = x(r.p.from), wide = Math.max(1, x(r.p.to) - x0);
    g.fillStyle = r.damaged ? '#fdd' : '#dfd';
    g.fillRect(x0, 0, wide, h);
    g.fillStyle = r.damaged ? '#c33' : '#3a3';
    g.fillRect(x0, 0, wide, band);
    g.fillRect(x0, h - band, wide, band);
  }
  g.strokeStyle = '#336';
  g.beginPath();
  for (let px = 0; px < w; px++) {
    const k0 = Math.floor(px / w * env.lo.length), k1 = Math.max(k0 + 1, Math.floor((px + 1) / w * env.lo.length));
    let a = Infinity, b = -Infinity;
    for (let k = k0; k < k1 && k < env.lo.length; k++) {
      a = Math.min(a, env.lo[k]);
      b = Math.max(b, env.hi[k]);
    }
    if (a > b) continue;
    g.moveTo(px + 0.5, h / 2 - b * mid);
    g.lineTo(px + 0.5, h / 2 - a * mid + 1);
  }
  g.stroke();
  g.fillStyle = '#c00';
  for (const r of first) for (const wp of r.p.weak) g.fillRect(x(wp.at) - 1, band, 3, h - 2 * band);
}

// ---- Repair by hand. Each row holds its image as read and as edited,
// and its edits in order; the worker judges every new state by tapesum's
// rule, and only its latest answer for a row counts.

let rows = [];
let asks = 0;
let wave = null; // what the wave shows: its row, its samples, the bit to focus

// The middle of bit `j`'s cell in the capture (s).
function bitTime(row, j) {
  const t = row.p.times, i = j >> 3;
  return t[i] + (t[i + 1] - t[i]) * ((j & 7) + 0.5) / 8;
}

function edited(row) {
  return row.bytes.some((b, i) => b !== row.read[i]);
}

function edit(row, i, value, bit) {
  if (row.bytes[i] === value) return;
  const j = bit === undefined ? i * 8 : i * 8 + 7 - bit;
  row.edits.push({ i, bit, old: row.bytes[i], now: value, at: bitTime(row, j) });
  row.bytes[i] = value;
  changed(row, i);
}

function flip(row, j) {
  const i = j >> 3, bit = 7 - (j & 7);
  edit(row, i, row.bytes[i] ^ (1 << bit), bit);
}

// Undo takes back the last edit, or the last going back to as read
// (which kept the edits it dropped).
function undo(row) {
  if (row.edits.length === 0 && row.dropped.length > 0) {
    row.edits = row.dropped.pop();
    for (const e of row.edits) row.bytes[e.i] = e.now;
    changed(row);
    return;
  }
  const e = row.edits.pop();
  if (!e) return;
  row.bytes[e.i] = e.old;
  changed(row, e.i);
}

function backToRead(row) {
  if (row.edits.length === 0) return;
  row.dropped.push(row.edits);
  row.bytes.set(row.read);
  row.edits = [];
  changed(row);
}

// The row's image changed (byte `at`, or any): its download, its log,
// its bytes and wave show it at once, and it is judged again.
function changed(row, at) {
  URL.revokeObjectURL(row.link.href);
  row.link.href = URL.createObjectURL(new Blob([row.bytes], { type: 'application/octet-stream' }));
  row.undo.disabled = row.edits.length === 0 && row.dropped.length === 0;
  row.reset.disabled = row.edits.length === 0;
  URL.revokeObjectURL(row.log.href);
  row.log.hidden = row.edits.length === 0;
  row.log.removeAttribute('href');
  if (row.edits.length > 0) {
    // The log of the edits as they stand when its texts come back.
    const edits = row.edits.length, ask = row.logs = (row.logs || 0) + 1;
    editLog(row).then((text) => {
      if (row.logs === ask && row.edits.length === edits) row.log.href = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
    });
  }
  if (row.hex && at !== undefined) showByte(row, at);
  else if (row.hex) row.hex.replaceWith(row.hex = hexView(row));
  if (wave && wave.row === row && wave.m) drawWave(wave.m);
  judge(row);
}

function judge(row) {
  row.ask = ++asks;
  const bytes = row.bytes.slice();
  worker.postMessage({ kind: 'judge', ask: row.ask, k: row.k, bytes }, [bytes.buffer]);
}

// The worker's verdict on a row's image as it stands.
function judged(m) {
  const row = rows.find((r) => r.ask === m.ask);
  if (!row) return;
  const mine = edited(row);
  row.pre.textContent = row.name + (mine ? m.entry : row.p.entry);
  // Edited, the image is as good as its checksum.
  row.damaged = mine ? m.entry.split('\n')[0].includes('!') : row.p.damaged;
  row.li.classList.toggle('damaged', row.damaged);
  showSuspects(row, m.suspects, m.why, mine);
  // What sums the rows up follows their edits.
  showSummary();
  drawOverview();
}

// For each checksum bit off, the bits it sums that are likeliest wrong,
// each with a way to see it in the wave and to flip it: the likely ones
// shown, the rest folded. Each group says which bytes it covers, and one
// line says why the decoder left the image as it is.
const Likely = 0.01; // a suspect less likely than this is folded
function showSuspects(row, suspects, why, mine) {
  const box = row.suspects;
  box.replaceChildren();
  box.hidden = suspects.length === 0;
  if (suspects.length === 0) return;
  const head = document.createElement('p');
  const groups = [...new Set(suspects.map((s) => s.sum))];
  head.textContent = `Checksum wrong: ${why.off} of its 16 bits ${why.off === 1 ? 'is' : 'are'} off. Each sums one bit of every other byte; the likeliest wrong of each group:`;
  const reason = document.createElement('p');
  reason.className = 'why';
  reason.textContent = (mine ? 'As edited: ' : 'Left as read: ') + (why.off > why.most
    ? `${why.off} checksum bits are off, and the decoder mends at most ${why.most}.`
    : `flipping the likeliest bit of each group would leave the image wrong ${why.wrong}, and the decoder mends only at ${why.limit} or less.`);
  box.append(head, reason);
  for (const sum of groups) {
    const group = document.createElement('div');
    group.className = 'group';
    group.dataset.sum = String(sum);
    const words = document.createElement('p');
    words.textContent = groupText(row, sum);
    const shown = table(), folded = table();
    const own = suspects.filter((s) => s.sum === sum);
    own.forEach((s, k) => (k === 0 || s.chance >= Likely ? shown : folded).body.append(suspectRow(row, s)));
    group.append(words, shown.table);
    if (folded.body.children.length > 0) {
      const more = document.createElement('details');
      const summary = document.createElement('summary');
      summary.textContent = `${folded.body.children.length} less likely`;
      more.append(summary, folded.table);
      group.append(more);
    }
    box.append(group);
  }
  // The bytes each group covers, named as the report names them.
  texts([], groups.flatMap((sum) => groupEnds(row, sum).map((i) => [row, i]))).then(({ places }) => {
    let k = 0;
    for (const g of box.querySelectorAll('.group')) {
      const ends = groupEnds(row, Number(g.dataset.sum));
      g.firstChild.textContent = groupText(row, Number(g.dataset.sum), places.slice(k, k + ends.length));
      k += ends.length;
    }
  });
}

// The first and last block byte that checksum bit `sum` sums (its lane:
// the high checksum byte sums the second, fourth... block bytes, the low
// one the first, third...), none where the block has no such byte.
function groupEnds(row, sum) {
  const n = row.p.total - 6, lane = sum >= 8 ? 1 : 0;
  if (n <= lane) return [];
  const last = (n - 1 - lane) % 2 === 0 ? n - 1 : n - 2;
  return last === lane ? [4 + lane] : [4 + lane, 4 + last];
}

function groupText(row, sum, places) {
  const lane = sum >= 8 ? 1 : 0, bit = sum & 7, ends = places || groupEnds(row, sum).map(() => '…');
  const bytes = ends.length === 0 ? '' : ends.length === 1 ? `byte ${ends[0]} and ` : `every other byte from ${ends[0]} to ${ends[1]} and `;
  return `Bit ${bit} of ${bytes}the checksum's ${lane ? 'first' : 'second'} byte:`;
}

function table() {
  const t = document.createElement('table');
  t.innerHTML = '<thead><tr><th>Byte</th><th>Bit</th><th>Chance it is wrong</th><th></th></tr></thead>';
  const body = document.createElement('tbody');
  t.append(body);
  return { table: t, body };
}

function suspectRow(row, s) {
  const tr = document.createElement('tr');
  for (const text of [s.where, String(7 - (s.bit & 7)), s.odds]) {
    const td = document.createElement('td');
    td.textContent = text;
    tr.append(td);
  }
  const td = document.createElement('td');
  const show = document.createElement('button');
  show.type = 'button';
  show.textContent = 'Show';
  show.addEventListener('click', () => showWave(row, bitTime(row, s.bit), `${row.name}: byte ${s.where}, bit ${7 - (s.bit & 7)}`, s.bit));
  const turn = document.createElement('button');
  turn.type = 'button';
  turn.textContent = 'Flip';
  turn.addEventListener('click', () => flip(row, s.bit));
  td.append(show, ' ', turn);
  tr.append(td);
  tr.dataset.bit = String(s.bit);
  return tr;
}

// The edits as text, one a line: byte, where it loads, bit (or the whole
// byte typed over), old and new value, and the time of the bit in the
// capture.
async function editLog(row) {
  const { times, places } = await texts(row.edits.map((e) => e.at), row.edits.map((e) => [row, e.i]));
  const lines = [`${row.name} edited by hand, as read from ${row.from}`,
                 'byte  where      bit  old  new  at'];
  row.edits.forEach((e, k) => {
    lines.push([hex(e.i).padStart(4, '0'), places[k].padEnd(9), (e.bit === undefined ? 'all' : String(e.bit)).padEnd(3),
                hex(e.old).padStart(2, '0') + ' ', hex(e.now).padStart(2, '0') + ' ', times[k]].join('  '));
  });
  return lines.join('\n') + '\n';
}

// The wave around time `t` of the capture a row's image was read from,
// at sample scale: about sixteen bit cells, each a control that flips
// its bit.
// `what` is the caption, or a promise of it.
function showWave(row, t, what, focus) {
  if (!row) return;
  const ask = ++asks, span = 0.024;
  wave = { row, m: null, focus, ask, names: new Map() };
  // The bytes the wave may show are named as the report names them.
  const bytes = [];
  for (let i = 0; i + 1 < row.p.times.length; i++) {
    if (row.p.times[i + 1] >= t - 2 * span && row.p.times[i] <= t + 2 * span) bytes.push([row, i]);
  }
  Promise.all([Promise.resolve(what), texts([], bytes)]).then(([text, { places }]) => {
    if (!wave || wave.ask !== ask) return;
    bytes.forEach(([, i], k) => wave.names.set(i, places[k]));
    $('wave-caption').textContent = row.several ? `${text}, in ${row.from}` : text;
    worker.postMessage({ kind: 'wave', ask, recording: row.p.recording, t, span });
  });
}

function drawWave(m) {
  if (!wave || (m !== wave.m && m.ask !== wave.ask)) return;
  wave.m = m;
  const row = wave.row, p = row.p;
  $('wave-box').hidden = false;
  const canvas = $('wave');
  const w = canvas.width = canvas.clientWidth || 800, h = canvas.height;
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, w, h);
  const n = m.samples.length, t0 = m.from / m.rate, t1 = (m.from + n) / m.rate;
  let peak = 1e-6;
  for (const v of m.samples) peak = Math.max(peak, Math.abs(v));
  const x = (t) => (t - t0) / (t1 - t0) * w, y = (v) => h / 2 - v / peak * (h / 2 - 24);
  // The bit cells of the row's image there, each with the bit as it
  // stands, a control over it.
  const bits = $('wave-bits');
  const had = document.activeElement && document.activeElement.parentElement === bits
    ? Number(document.activeElement.dataset.bit) : wave.focus;
  bits.replaceChildren();
  let focus = null;
  for (let i = 0; i + 1 < p.times.length; i++) {
    const a = p.times[i], b = p.times[i + 1];
    if (b < t0 || a > t1) continue;
    for (let k = 0; k < 8; k++) {
      const c = a + (b - a) * k / 8, j = i * 8 + k, bit = row.bytes[i] >> (7 - k) & 1;
      g.strokeStyle = k === 0 ? '#999' : '#ddd';
      g.beginPath();
      g.moveTo(x(c) + 0.5, 0);
      g.lineTo(x(c) + 0.5, h);
      g.stroke();
      if (c < t0 || c + (b - a) / 8 > t1) continue;
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'bit';
      if (bit !== (row.read[i] >> (7 - k) & 1)) btn.classList.add('edited');
      btn.textContent = String(bit);
      btn.dataset.bit = String(j);
      btn.setAttribute('aria-label', `byte ${wave.names.get(i)}, bit ${7 - k}: ${bit}; flip it`);
      btn.style.left = `${(x(c) / w * 100).toFixed(3)}%`;
      btn.style.width = `${((x(c + (b - a) / 8) - x(c)) / w * 100).toFixed(3)}%`;
      btn.addEventListener('click', () => flip(row, j));
      if (j === had) focus = btn;
      bits.append(btn);
    }
  }
  g.strokeStyle = '#036';
  g.beginPath();
  m.samples.forEach((v, i) => {
    const px = i / n * w;
    if (i === 0) g.moveTo(px, y(v)); else g.lineTo(px, y(v));
  });
  g.stroke();
  for (let i = 0; i < n; i++) g.fillRect(i / n * w - 1, y(m.samples[i]) - 1, 2, 2);
  if (focus) {
    focus.classList.add('focus');
    focus.focus({ preventScroll: true });
  }
  wave.focus = undefined;
}

$('overview').addEventListener('click', (e) => {
  if (!overview) return;
  const r = e.target.getBoundingClientRect();
  const t = (e.clientX - r.left) / r.width * overview.length / overview.rate;
  const tol = 4 / r.width * overview.length / overview.rate;
  const first = rows.filter((row) => row.p.recording === 0);
  for (const row of first) {
    for (const wp of row.p.weak) if (Math.abs(wp.at - t) <= tol) return showWave(row, wp.at, `${row.name}: weak place at ${wp.time}`);
  }
  for (const row of first) {
    if (t >= row.p.from && t <= row.p.to) return showWave(row, t, texts([t]).then(({ times }) => `${row.name} at ${times[0]}`));
  }
});

// The image in hexadecimal, 16 bytes a line by the address each is loaded
// to, the weak bytes marked and the edited ones shown as such. A byte is
// typed over with two hexadecimal digits where the cursor stands (the
// arrow keys move it, a click puts it).
function hexView(row) {
  const pre = document.createElement('pre');
  const p = row.p, bytes = row.bytes;
  const strt = bytes[0] << 8 | bytes[1], weak = new Set(p.weak.map((w) => w.byte));
  row.cells = [];
  pre.tabIndex = 0;
  pre.className = 'hex';
  pre.setAttribute('aria-label', `Bytes of ${row.name}: type two hexadecimal digits over the byte at the cursor, arrow keys move it`);
  for (let i = 0; i < bytes.length; i += 16) {
    const addr = i < 4 ? 'addr' : hex((strt + i - 4) & 0xffff).padStart(4, '0');
    pre.append(addr.padStart(4) + ' ');
    for (let k = i; k < Math.min(i + 16, bytes.length); k++) {
      const span = row.cells[k] = document.createElement(weak.has(k) ? 'mark' : 'span');
      span.dataset.i = String(k);
      if (k === row.cursor) span.classList.add('cursor');
      pre.append(' ', span);
      showByte(row, k);
    }
    pre.append('\n');
  }
  const cell = (i) => row.cells[i];
  const move = (i) => {
    const old = cell(row.cursor);
    if (row.digit !== null) showByte(row, row.cursor);
    if (old) old.classList.remove('cursor');
    row.cursor = Math.max(0, Math.min(bytes.length - 1, i));
    row.digit = null;
    const now = cell(row.cursor);
    now.classList.add('cursor');
    now.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  };
  pre.addEventListener('click', (e) => {
    if (e.target.dataset.i !== undefined) move(Number(e.target.dataset.i));
  });
  pre.addEventListener('keydown', (e) => {
    const steps = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -16, ArrowDown: 16 };
    if (e.key in steps) {
      e.preventDefault();
      move(row.cursor + steps[e.key]);
    } else if (/^[0-9a-fA-F]$/.test(e.key) && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      if (row.digit === null) {
        row.digit = parseInt(e.key, 16);
        cell(row.cursor).textContent = e.key.toUpperCase() + '_';
        return;
      }
      const at = row.cursor, value = row.digit << 4 | parseInt(e.key, 16);
      row.digit = null;
      if (row.bytes[at] === value) showByte(row, at);
      edit(row, at, value);
      move(at + 1);
    } else if (e.key === 'Escape' && row.digit !== null) {
      row.digit = null;
      cell(row.cursor).textContent = hex(bytes[row.cursor]).padStart(2, '0');
    }
  });
  return pre;
}

// Byte i of the hexadecimal view as it stands, marked where it is no
// longer as read.
function showByte(row, i) {
  const span = row.cells[i];
  span.textContent = hex(row.bytes[i]).padStart(2, '0');
  span.classList.toggle('edited', row.bytes[i] !== row.read[i]);
}

function button(text, act) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  b.addEventListener('click', act);
  return b;
}

// The rows and the overview go; a new reading or capture begins.
function clearRows() {
  for (const row of rows) {
    URL.revokeObjectURL(row.link.href);
    URL.revokeObjectURL(row.log.href);
  }
  rows = [];
  wave = null;
  overview = null;
  drawOverview();
  $('wave-box').hidden = true;
  $('programs').replaceChildren();
}

function showPrograms(programs, env, from) {
  clearRows();
  $('read-progress').hidden = true;
  for (const p of programs) addRow(p, from);
  overview = env;
  drawOverview();
}

// The status line sums the rows up as they stand (edits and all), then
// says what else the reading or capture said: `summary.lead` before it,
// `summary.tail` after it; without a row, `summary.none` (if any) first.
let summary = { lead: '', tail: [], none: 'No tape signal found.' };
function showSummary() {
  const damaged = rows.filter((r) => r.damaged).length, mine = rows.filter(edited).length;
  const said = rows.length === 0 ? (summary.none ? [summary.none] : [])
    : [`${summary.lead}${rows.length} program${rows.length === 1 ? '' : 's'} found` +
       (damaged ? `, ${damaged} damaged` : '') + (mine ? `, ${mine} edited by hand` : '') + '.'];
  setStatus([...said, ...summary.tail].join(' '), rows.length === 0 || damaged > 0 || summary.tail.length > 0);
}

// A program's row: its entry, its download, its repair by hand.
function addRow(p, from) {
  const k = rows.length;
  const name = imageName(k + 1);
  const row = { k, p, name, from: from[p.recording], several: from.length > 1, read: p.bytes, bytes: p.bytes.slice(), edits: [],
                cursor: 0, digit: null, hex: null, ask: 0, damaged: p.damaged, dropped: [] };
  rows.push(row);
  const li = row.li = document.createElement('li');
  li.classList.toggle('damaged', p.damaged);
  const pre = row.pre = document.createElement('pre');
  pre.textContent = name + p.entry;
  const a = row.link = document.createElement('a');
  a.className = 'button';
  a.textContent = `Download ${name}`;
  a.download = name;
  a.href = URL.createObjectURL(new Blob([row.bytes], { type: 'application/octet-stream' }));
  const log = row.log = document.createElement('a');
  log.className = 'button';
  log.textContent = 'Download edit log';
  log.download = name.replace(/\.bin$/, '') + '-edits.txt';
  log.hidden = true;
  row.undo = button('Undo edit', () => undo(row));
  row.reset = button('Back to as read', () => backToRead(row));
  row.undo.disabled = row.reset.disabled = true;
  // A download is no place to type: the bytes being typed keep the keys.
  for (const link of [a, log]) link.addEventListener('mousedown', (e) => e.preventDefault());
  const tools = document.createElement('div');
  tools.className = 'tools';
  tools.append(a, log, row.undo, row.reset);
  li.append(pre, tools);
  if (p.weak.length > 0) {
    const places = document.createElement('div');
    places.className = 'weak';
    for (const wp of p.weak) {
      places.append(button(`Show ${wp.time}`, () => showWave(row, wp.at, `${name}: weak place at ${wp.time}`)));
    }
    li.append(places);
  }
  row.suspects = document.createElement('div');
  row.suspects.className = 'suspects';
  row.suspects.hidden = true;
  li.append(row.suspects);
  const details = document.createElement('details');
  details.className = 'bytes';
  const summary = document.createElement('summary');
  summary.textContent = 'Bytes';
  details.append(summary);
  details.addEventListener('toggle', () => {
    if (details.open && !row.hex) details.append(row.hex = hexView(row));
  });
  li.append(details);
  $('programs').append(li);
  // A wrong checksum as read has its suspects too.
  if (p.damaged) judge(row);
}

// ---- Capturing live: the sound input straight to the worker (from its
// track, or through an audio worklet), which reads it as the tape plays
// and keeps it.

let capture = null; // the stream, its audio graph and what is shown of it
const NoInput = 'No sound input found.';
const Refused = 'The page may not use the sound input: permission was refused.';
const InputStopped = 'The sound input stopped; the capture ends there.';

function stamp() {
  const d = new Date(), two = (v) => String(v).padStart(2, '0');
  return `capture-${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}`;
}

async function startCapture() {
  if (capture || dead) {
    if (dead) setStatus(dead, true);
    return;
  }
  $('capture').disabled = true;
  let stream;
  try {
    if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) throw Object.assign(new Error(), { name: 'NotFoundError' });
    stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: { ideal: 2 } },
    });
  } catch (e) {
    $('capture').disabled = false;
    const refused = e.name === 'NotAllowedError' || e.name === 'SecurityError';
    const none = e.name === 'NotFoundError' || e.name === 'OverconstrainedError';
    setStatus(refused ? Refused : none ? NoInput : `The sound input could not be opened (${e.name || 'unknown error'}).`, true);
    return;
  }
  // A reading under way gives way to the capture.
  if (reading) {
    worker.terminate();
    startWorker();
    reading = 0;
  }
  const track = stream.getAudioTracks()[0];
  const rate = track && track.getSettings().sampleRate;
  const params = new URLSearchParams(location.search);
  // ?room=BYTES makes the room for the capture smaller, to try its end;
  // ?lose=S makes the input's times jump by 10 ms S seconds in, to try
  // what a lost stretch says; ?path=worklet takes the audio graph's way.
  const room = Number(params.get('room')) || 0;
  captureName = stamp();
  const name = `${captureName}.wav`;
  // Straight from the track where the browser can: the frames as the input
  // gave them, with the times they were taken, so that audio lost or gained
  // shows. The audio graph's way, where it cannot, puts silence in where
  // its clock and the input's part, and cannot tell.
  let direct = false;
  if (typeof MediaStreamTrackProcessor === 'function' && track && params.get('path') !== 'worklet') {
    try {
      const readable = new MediaStreamTrackProcessor({ track }).readable;
      worker.postMessage({ kind: 'live-track', readable, rate: rate || 48000, name, room, lose: Number(params.get('lose')) || 0 }, [readable]);
      direct = true;
    } catch (e) {
      direct = false;
    }
  }
  if (direct) {
    capture = { stream, name: captureName, ending: false, direct };
  } else {
    let ctx;
    try {
      ctx = rate ? new AudioContext({ sampleRate: rate }) : new AudioContext();
    } catch (e) {
      ctx = new AudioContext();
    }
    try {
      await ctx.audioWorklet.addModule('capture.js');
    } catch (e) {
      stream.getTracks().forEach((t) => t.stop());
      ctx.close();
      $('capture').disabled = false;
      setStatus('The page could not start its capture (capture.js did not load).', true);
      return;
    }
    // Started by the click, but after the permission's prompt.
    ctx.resume().catch(() => {});
    const source = ctx.createMediaStreamSource(stream);
    const node = new AudioWorkletNode(ctx, 'capture', { numberOfOutputs: 1, outputChannelCount: [1] });
    const pipe = new MessageChannel();
    node.port.postMessage({ port: pipe.port1 }, [pipe.port1]);
    capture = { stream, ctx, node, source, name: captureName, ending: false, direct };
    worker.postMessage({ kind: 'live', port: pipe.port2, rate: ctx.sampleRate, name, room }, [pipe.port2]);
    source.connect(node);
    node.connect(ctx.destination); // silent: it writes nothing out, but is pulled
  }
  clearRows();
  $('read-progress').hidden = true;
  $('live-wav').hidden = true;
  if (liveUrl) URL.revokeObjectURL(liveUrl);
  liveUrl = null;
  track.addEventListener('ended', () => endCapture(InputStopped));
  $('live').hidden = false;
  $('live').dataset.rate = String(capture.ctx ? capture.ctx.sampleRate : rate || 0);
  $('live-line').textContent = 'Waiting for the sound input…';
  $('live-jump').hidden = true;
  $('live-clip').hidden = true;
  $('live-room').hidden = true;
  $('live-summary').hidden = true;
  $('live-level').textContent = '';
  $('live-meter').className = '';
  $('stop-capture').disabled = false;
  setStatus('Capturing…');
}

// Stop, or the input gone: the worklet hands over what it holds, then
// the worker ends the capture as the end of a recording.
function endCapture(message) {
  if (!capture || capture.ending) return;
  capture.ending = true;
  capture.message = message || null;
  $('stop-capture').disabled = true;
  if (capture.direct) worker.postMessage({ kind: 'live-stop' });
  else capture.node.port.postMessage({ kind: 'end' });
}

// Audio the input lost or gained, against the time elapsed, in words.
function jumpParts(j) {
  return [j.lost > 0 ? `lost ${j.lost} ms` : '', j.gained > 0 ? `gained ${j.gained} ms` : ''].filter((x) => x);
}
function jumpWords(j) {
  return `The sound input ${jumpParts(j).join(' and ')} of audio against the time elapsed, in ${j.jumps} place${j.jumps === 1 ? '' : 's'} (at ${j.where}): ` +
    'programs across it may read damaged, and the times after it are off by as much.';
}
function jumpShort(j) {
  return jumpParts(j).map((p) => `audio ${p}`).join(', ');
}

let liveUrl = null;

// A level as the page judges it: too quiet below the meter's low mark
// (the tape's hiss then weighs more than it need), too loud where the
// samples reach full scale, right between.
const Quiet = -30; // dBFS
function levelKind(peak, clipped) {
  return clipped > 0 || peak >= -0.05 ? 'loud' : peak < Quiet ? 'quiet' : 'right';
}
const LevelWords = { quiet: 'too quiet: turn the level up', right: 'level right', loud: 'too loud: turn the level down' };

// A peak in dBFS to one decimal, never "-0.0".
function dbText(db) {
  return (Math.round(db * 10) / 10 || 0).toFixed(1);
}

function liveStatus(m) {
  if (!capture) return;
  $('live-line').textContent = m.text + (capture.jumps ? `  ${jumpShort(capture.jumps)}` : '');
  if (m.rate) $('live').dataset.rate = String(m.rate);
  const meter = $('live-meter');
  meter.value = Math.max(meter.min, Math.min(0, Number.isFinite(m.peak) ? m.peak : meter.min));
  if (m.peak !== null) {
    const kind = levelKind(m.peak, m.clipped);
    meter.className = kind;
    $('live-level').className = `level ${kind}`;
    $('live-level').textContent = LevelWords[kind];
  }
  $('live-clip').hidden = !(m.clipped > 0);
  $('live-clip').textContent = `Clipping: ${m.clipped.toFixed(1)} % of the samples are at full scale. Turn the level down.`;
  $('live-load').textContent = `The decoder takes ${(m.share * 100).toFixed(1)} % of one core.`;
  $('live').dataset.share = String(m.share);
}

// After a capture: how long it is, its peak, how much of it clipped, and
// what to do about its level.
function showCaptureSummary(m) {
  const box = $('live-summary');
  box.hidden = !m.level;
  if (!m.level) return;
  const { peak, clipped, clippedTime } = m.level, kind = levelKind(peak, clipped);
  const advice = kind === 'loud' ? 'Clipping flattens the edges the bits are read from: capture again with the level a few dB lower.'
    : kind === 'quiet' ? `The peak is below ${Quiet} dBFS, where the tape's hiss weighs more: capture again with the level higher.`
      : 'The level was right.';
  box.className = `summary ${kind}`;
  box.textContent = `The capture: ${m.time} long, peak ${Number.isFinite(peak) ? dbText(peak) : '-inf'} dBFS, ` +
    `${clipped.toFixed(1)} % of the samples clipped (${clippedTime} in all). ${advice}` + (m.jumps ? ` ${jumpWords(m.jumps)}` : '');
}

function liveJumped(m) {
  if (!capture) return;
  capture.jumps = m;
  $('live-jump').hidden = false;
  $('live-jump').textContent = jumpWords(m);
}

function liveRoom(m) {
  $('live-room').hidden = false;
  const left = Math.ceil(m.left);
  $('live-room').textContent = `Room for ${Math.floor(left / 60)}:${String(left % 60).padStart(2, '0')} more of this capture: it stops then, and keeps what it has.`;
}

function liveEnd(m) {
  const c = capture;
  capture = null;
  if (c) {
    c.stream.getTracks().forEach((t) => t.stop());
    if (c.node) {
      c.node.disconnect();
      c.source.disconnect();
      c.ctx.close();
    }
  }
  $('capture').disabled = false;
  $('stop-capture').disabled = true;
  overview = m.envelope;
  drawOverview();
  liveUrl = URL.createObjectURL(m.wav);
  const link = $('live-wav');
  link.href = liveUrl;
  link.download = m.name;
  link.textContent = `Download the capture (${m.name})`;
  link.hidden = false;
  $('live').dataset.share = String(m.share);
  showCaptureSummary(m);
  const said = [];
  if (m.dropped > 0) said.push(`${m.dropped} more did not fit in the page: read the capture with tapeload.`);
  if (m.reason === 'full') said.push(`The page's room for a capture is full: it stopped at ${m.time} and keeps what it has.`);
  if (m.reason === 'rate') said.push(`Sample rate ${m.rate} Hz is below 8000 Hz.`);
  if (c && c.message) said.push(c.message);
  if (m.jumps) said.push(jumpWords(m.jumps));
  summary = { lead: '', tail: said, none: 'No tape signal found.' };
  showSummary();
}

// ---- Playing an image.

let playing = null;
let wavUrl = null;
let wavBytes = null;

function hex(v) {
  return v.toString(16).toUpperCase();
}

// What tapesum says of the image, each fact with its label.
function showFacts(facts, error) {
  const list = $('image-facts');
  list.replaceChildren();
  for (const [label, value] of facts) {
    const dt = document.createElement('dt'), dd = document.createElement('dd');
    dt.textContent = label;
    dd.textContent = value;
    list.append(dt, dd);
  }
  list.classList.toggle('error', error);
}

function showImage(name, msg) {
  const [strt, end, actcs, chksum, early] = msg.check;
  showFacts([['Image', name], ['Start', hex(strt)], ['End', hex(end)], ['Checksum', msg.sum]],
            !!early || actcs !== chksum);
  if (wavUrl) URL.revokeObjectURL(wavUrl);
  wavBytes = msg.wav;
  const link = $('wav-download');
  if (!wavBytes) {
    link.hidden = true;
    return;
  }
  wavUrl = URL.createObjectURL(new Blob([wavBytes], { type: 'audio/wav' }));
  link.href = wavUrl;
  link.download = name.replace(/\.[^.]*$/, '') + '.wav';
  link.hidden = false;
  const seconds = (wavBytes.length - 44) / 8000;
  $('play-time').textContent = `${Math.floor(seconds / 60)}:${String(Math.floor(seconds % 60)).padStart(2, '0')}`;
  $('play').disabled = false;
}

let imageName_ = '';
async function readImage(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  imageName_ = file.name;
  if (bytes.length > MaxGiven) {
    showFacts([['Image', file.name], ['', 'Source file is too large.']], true);
    return;
  }
  worker.postMessage({ kind: 'image', bytes }, [bytes.buffer]);
}

async function play() {
  stop();
  const ctx = new AudioContext();
  const audio = await ctx.decodeAudioData(wavBytes.slice().buffer);
  const node = ctx.createBufferSource();
  node.buffer = audio;
  node.connect(ctx.destination);
  const start = ctx.currentTime;
  const timer = setInterval(() => {
    $('play-progress').value = Math.min(1, (ctx.currentTime - start) / audio.duration);
  }, 200);
  node.onended = () => stop();
  playing = { ctx, node, timer };
  node.start();
  $('stop').disabled = false;
}

function stop() {
  if (!playing) return;
  clearInterval(playing.timer);
  playing.node.onended = null;
  try { playing.node.stop(); } catch (e) { /* already stopped */ }
  playing.ctx.close();
  playing = null;
  $('stop').disabled = true;
  $('play-progress').value = 0;
}

function onWorkerMessage(e) {
  const m = e.data;
  if (m.kind === 'fatal') {
    dead = NoDecoder;
    return stopped(dead);
  }
  if (m.kind === 'wave') return drawWave(m);
  if (m.kind === 'formatted') {
    const resolve = formatting.get(m.ask);
    formatting.delete(m.ask);
    return resolve && resolve({ times: m.times, places: m.places });
  }
  if (m.kind === 'judged') return judged(m);
  if (m.kind === 'found') {
    addRow(m.program, [capture ? `${capture.name}.wav` : 'capture']);
    summary = { lead: 'Capturing… ', tail: [], none: 'Capturing…' };
    return showSummary();
  }
  if (m.kind === 'live-status') return liveStatus(m);
  if (m.kind === 'live-room') return liveRoom(m);
  if (m.kind === 'live-jump') return liveJumped(m);
  if (m.kind === 'live-end') return liveEnd(m);
  if (m.kind === 'image') return showImage(imageName_, m);
  // What a reading says, only while it is the reading the page waits for.
  if (m.choice !== reading) return;
  if (m.kind === 'progress') $('read-progress').value = m.value;
  else if (m.kind === 'read') {
    reading = 0;
    const said = [];
    if (m.dropped > 0) said.push(`${m.dropped} more did not fit in the page: read this capture with tapeload.`);
    if (m.unmerged) said.push('Too many readings to merge them all.');
    if (m.failure) said.push(m.failure);
    // Without a program, a message of the reading's own is all it says.
    summary = { lead: '', tail: said, none: said.length > 0 ? null : 'No tape signal found.' };
    showPrograms(m.programs, m.envelope, m.names);
    showSummary();
  }
}

function dropZone(zone, input, take) {
  zone.addEventListener('dragover', (e) => { e.preventDefault(); zone.classList.add('over'); });
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    zone.classList.remove('over');
    take([...e.dataTransfer.files]);
  });
  zone.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); input.click(); }
  });
  input.addEventListener('change', () => take([...input.files]));
}

startWorker();
dropZone($('capture-drop'), $('capture-files'), readCaptures);
dropZone($('image-drop'), $('image-file'), (files) => files[0] && readImage(files[0]));
$('play').addEventListener('click', play);
window.addEventListener('resize', drawOverview);
$('stop').addEventListener('click', stop);
$('capture').addEventListener('click', startCapture);
$('stop-capture').addEventListener('click', () => endCapture(null));
