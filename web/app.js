// The page: captures in, images out; an image in, its recording out.
'use strict';

const MaxGiven = 1 << 20; // the largest image the page encodes
// Compressed captures are decoded whole by the browser, which holds every
// sample as a float: beyond this size it gives up, and tapeload is the way.
const MaxDecoded = 512 << 20;
const $ = (id) => document.getElementById(id);
let captureName = 'tape';
let urls = [];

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
    const len = samples.len;
    const length = len === 0xffffffff && big >= 0 ? big : len === 0 || len === 0xffffffff ? Infinity : len;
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

async function decode(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  const rate = fileRate(bytes) || 48000;
  const ctx = new OfflineAudioContext(1, 1, Math.min(rate, 384000));
  const audio = await ctx.decodeAudioData(bytes.buffer);
  const channels = [];
  for (let c = 0; c < audio.numberOfChannels; c++) channels.push(audio.getChannelData(c));
  return { name: file.name, rate: audio.sampleRate, channels };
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
  const choice = ++choices;
  if (reading) {
    worker.terminate();
    startWorker();
  }
  reading = choice;
  for (const u of urls) URL.revokeObjectURL(u);
  urls = [];
  found = [];
  overview = null;
  drawOverview();
  $('wave-box').hidden = true;
  $('programs').replaceChildren();
  captureName = files[0].name.replace(/\.[^.]*$/, '') || 'tape';
  setStatus('Reading…');
  const progress = $('read-progress');
  progress.hidden = false;
  progress.value = 0;
  // As tapeload does: a capture that cannot be read ends the reading, and
  // what the ones before it gave is still shown, then its message.
  const captures = [];
  let failure = null;
  for (const f of files) {
    const head = new Uint8Array(await f.slice(0, 1 << 20).arrayBuffer());
    if (choice !== reading) return;
    const rate = fileRate(head);
    if (rate !== null && rate < 8000) {
      failure = `Sample rate ${rate} Hz is below 8000 Hz.`;
      break;
    }
    const layout = pcmLayout(head, f.size);
    if (layout) {
      captures.push({ name: f.name, file: f, layout });
      continue;
    }
    if (f.size > MaxDecoded) {
      failure = `${f.name} is larger than ${MaxDecoded >> 20} MiB, the most this page decodes: read it with tapeload.`;
      break;
    }
    try {
      captures.push(await decode(f));
    } catch (e) {
      failure = `Not a recording: ${f.name}`;
      break;
    }
    if (choice !== reading) return;
  }
  if (captures.length === 0) return stopped(failure);
  const transfer = captures.flatMap((c) => (c.channels ? c.channels.map((ch) => ch.buffer) : []));
  // Entries say how many captures were given, as tapeload's do.
  worker.postMessage({ kind: 'read', choice, captures, given: files.length, failure }, transfer);
}

// ---- Seeing the result.

let found = [];
let overview = null;

function fmtTime(sec) {
  const ms = Math.round(sec * 1000);
  return `${Math.floor(ms / 60000)}:${String(Math.floor(ms / 1000) % 60).padStart(2, '0')}.${String(ms % 1000).padStart(3, '0')}`;
}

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
  for (const p of found) {
    g.fillStyle = p.damaged ? '#fdd' : '#dfd';
    g.fillRect(x(p.from), 0, Math.max(1, x(p.to) - x(p.from)), h);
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
    g.moveTo(px + 0.5, h / 2 - b * h / 2);
    g.lineTo(px + 0.5, h / 2 - a * h / 2 + 1);
  }
  g.stroke();
  g.fillStyle = '#c00';
  for (const p of found) for (const wp of p.weak) g.fillRect(x(wp.at) - 1, 0, 3, 12);
}

// The wave around time `t` of the first capture, at sample scale: about
// sixteen bit cells of it, with the cells of the program there and the
// bits read.
function showWave(t, what) {
  if (!overview) return;
  const rate = overview.rate, span = Math.round(rate * 0.024);
  worker.postMessage({ kind: 'wave', from: Math.round(t * rate) - span / 2, count: span });
  $('wave-caption').textContent = what;
}

function drawWave(m) {
  $('wave-box').hidden = false;
  const canvas = $('wave');
  const w = canvas.width = canvas.clientWidth || 800, h = canvas.height;
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, w, h);
  const n = m.samples.length, t0 = m.from / m.rate, t1 = (m.from + n) / m.rate;
  let peak = 1e-6;
  for (const v of m.samples) peak = Math.max(peak, Math.abs(v));
  const x = (t) => (t - t0) / (t1 - t0) * w, y = (v) => h / 2 - v / peak * (h / 2 - 20);
  // The bit cells of the program there, each with the bit read.
  g.font = '12px monospace';
  for (const p of found) {
    if (p.to < t0 || p.from > t1) continue;
    for (let i = 0; i + 1 < p.times.length; i++) {
      const a = p.times[i], b = p.times[i + 1];
      if (b < t0 || a > t1) continue;
      for (let k = 0; k < 8; k++) {
        const c = a + (b - a) * k / 8, bit = p.bytes[i] >> (7 - k) & 1;
        g.strokeStyle = k === 0 ? '#999' : '#ddd';
        g.beginPath();
        g.moveTo(x(c) + 0.5, 0);
        g.lineTo(x(c) + 0.5, h);
        g.stroke();
        g.fillStyle = '#333';
        g.fillText(String(bit), x(c + (b - a) / 16) - 3, 14);
      }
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
}

$('overview').addEventListener('click', (e) => {
  if (!overview) return;
  const r = e.target.getBoundingClientRect();
  const t = (e.clientX - r.left) / r.width * overview.length / overview.rate;
  const tol = 4 / r.width * overview.length / overview.rate;
  for (const p of found) {
    for (const wp of p.weak) if (Math.abs(wp.at - t) <= tol) return showWave(wp.at, `Weak place at ${fmtTime(wp.at)}`);
  }
  for (const p of found) if (t >= p.from && t <= p.to) return showWave(t, `At ${fmtTime(t)}`);
});

// The image in hexadecimal, 16 bytes a line by the address each is loaded
// to, the weak and mended bytes marked.
function hexView(p) {
  const pre = document.createElement('pre');
  const strt = p.bytes[0] << 8 | p.bytes[1], weak = new Set(p.weak.map((w) => w.byte));
  for (let i = 0; i < p.bytes.length; i += 16) {
    const addr = i < 4 ? 'addr' : ((strt + i - 4) & 0xffff).toString(16).toUpperCase().padStart(4, '0');
    pre.append(addr.padStart(4) + ' ');
    for (let k = i; k < Math.min(i + 16, p.bytes.length); k++) {
      const text = p.bytes[k].toString(16).toUpperCase().padStart(2, '0');
      if (weak.has(k)) {
        const m = document.createElement('mark');
        m.textContent = text;
        pre.append(' ', m);
      } else {
        pre.append(' ' + text);
      }
    }
    pre.append('\n');
  }
  return pre;
}

function showPrograms(programs, env) {
  found = programs;
  overview = env;
  drawOverview();
  $('wave-box').hidden = true;
  $('read-progress').hidden = true;
  if (programs.length === 0) {
    setStatus('No tape signal found.', true);
    return;
  }
  const damaged = programs.filter((p) => p.damaged).length;
  setStatus(`${programs.length} program${programs.length === 1 ? '' : 's'} found` +
            (damaged ? `, ${damaged} damaged.` : '.'), damaged > 0);
  const list = $('programs');
  programs.forEach((p, i) => {
    const name = imageName(i + 1);
    const li = document.createElement('li');
    li.classList.toggle('damaged', p.damaged);
    const pre = document.createElement('pre');
    pre.textContent = name + p.entry;
    const a = document.createElement('a');
    a.className = 'button';
    a.textContent = `Download ${name}`;
    a.download = name;
    a.href = URL.createObjectURL(new Blob([p.bytes], { type: 'application/octet-stream' }));
    urls.push(a.href);
    li.append(pre, ' ', a);
    if (p.weak.length > 0) {
      const places = document.createElement('div');
      places.className = 'weak';
      for (const wp of p.weak) {
        const btn = document.createElement('button');
        btn.type = 'button';
        btn.textContent = `Show ${fmtTime(wp.at)}`;
        btn.addEventListener('click', () => showWave(wp.at, `${name}: weak place at ${fmtTime(wp.at)}`));
        places.append(btn);
      }
      li.append(places);
    }
    const details = document.createElement('details');
    const summary = document.createElement('summary');
    summary.textContent = 'Bytes';
    details.append(summary);
    details.addEventListener('toggle', () => {
      if (details.open && details.children.length === 1) details.append(hexView(p));
    }, { once: false });
    li.append(details);
    list.append(li);
  });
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
  if (m.kind === 'image') return showImage(imageName_, m);
  // What a reading says, only while it is the reading the page waits for.
  if (m.choice !== reading) return;
  if (m.kind === 'progress') $('read-progress').value = m.value;
  else if (m.kind === 'read') {
    reading = 0;
    showPrograms(m.programs, m.envelope);
    const said = m.programs.length > 0 ? [$('read-status').textContent] : [];
    if (m.dropped > 0) said.push(`${m.dropped} more did not fit in the page: read this capture with tapeload.`);
    if (m.unmerged) said.push('Too many readings to merge them all.');
    if (m.failure) said.push(m.failure);
    if (said.length > (m.programs.length > 0 ? 1 : 0)) setStatus(said.join(' '), true);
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
