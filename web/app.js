// The page: captures in, images out; an image in, its recording out.
'use strict';

const MaxGiven = 1 << 20; // the largest image the page encodes
const worker = new Worker('worker.js');
const $ = (id) => document.getElementById(id);
let captureName = 'tape';
let urls = [];

// The rate a file was recorded at, from its header, so that it is decoded
// at its own rate and not resampled: WAV, AIFF, FLAC, Ogg (Vorbis, Opus),
// MP3. Null when the header says nothing the page knows.
function fileRate(b) {
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const text = (at, n) => String.fromCharCode(...b.subarray(at, at + n));
  if (b.length >= 12 && (text(0, 4) === 'RIFF' || text(0, 4) === 'RF64') && text(8, 4) === 'WAVE') {
    for (let at = 12; at + 8 <= b.length;) {
      const id = text(at, 4), size = v.getUint32(at + 4, true);
      if (id === 'fmt ' && at + 16 <= b.length) return v.getUint32(at + 12, true);
      at += 8 + size + (size & 1);
    }
  }
  if (b.length >= 26 && text(0, 4) === 'fLaC') return (v.getUint32(18) >>> 12) & 0xfffff;
  if (b.length >= 64 && text(0, 4) === 'OggS') {
    const at = 28;
    if (text(at + 1, 6) === 'vorbis') return v.getUint32(at + 12, true);
    if (text(at, 8) === 'OpusHead') return 48000;
  }
  if (b.length >= 12 && text(0, 4) === 'FORM' && (text(8, 4) === 'AIFF' || text(8, 4) === 'AIFC')) {
    for (let at = 12; at + 8 <= b.length;) {
      const id = text(at, 4), size = v.getUint32(at + 4);
      if (id === 'COMM') {
        // An 80-bit extended float.
        const exp = v.getUint16(at + 16) & 0x7fff, mant = v.getUint32(at + 18);
        return Math.round(mant * Math.pow(2, exp - 16383 - 31));
      }
      at += 8 + size + (size & 1);
    }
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

async function decode(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  const rate = fileRate(bytes) || 48000;
  const ctx = new OfflineAudioContext(1, 1, Math.min(Math.max(rate, 8000), 384000));
  const audio = await ctx.decodeAudioData(bytes.buffer);
  const channels = [];
  for (let c = 0; c < audio.numberOfChannels; c++) channels.push(audio.getChannelData(c));
  return { rate: audio.sampleRate, channels };
}

function setStatus(text, error) {
  const s = $('read-status');
  s.textContent = text;
  s.classList.toggle('error', !!error);
}

function imageName(k) {
  return k === 1 ? `${captureName}.bin` : `${captureName}-${k}.bin`;
}

async function readCaptures(files) {
  if (files.length === 0) return;
  for (const u of urls) URL.revokeObjectURL(u);
  urls = [];
  $('programs').replaceChildren();
  captureName = files[0].name.replace(/\.[^.]*$/, '') || 'tape';
  setStatus('Reading…');
  const progress = $('read-progress');
  progress.hidden = false;
  progress.value = 0;
  const captures = [];
  for (const f of files) {
    try {
      captures.push(await decode(f));
    } catch (e) {
      progress.hidden = true;
      setStatus(`Not a recording: ${f.name}`, true);
      return;
    }
  }
  const transfer = captures.flatMap((c) => c.channels.map((ch) => ch.buffer));
  worker.postMessage({ kind: 'read', captures }, transfer);
}

function showPrograms(programs) {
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

function showImage(name, msg) {
  const facts = $('image-facts');
  const [strt, end, actcs, chksum, early] = msg.check;
  let text = `${name}\n${hex(strt)}\n${hex(end)}`;
  if (early) text += 'Too early EOF !';
  else if (actcs === chksum) text += `\n${hex(actcs)}`;
  else text += `\n${hex(actcs)} !?\n${hex(chksum)}`;
  facts.textContent = text;
  facts.classList.toggle('error', early || actcs !== chksum);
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
    $('image-facts').textContent = 'Source file is too large.';
    $('image-facts').classList.add('error');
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

worker.onmessage = (e) => {
  const m = e.data;
  if (m.kind === 'progress') $('read-progress').value = m.value;
  else if (m.kind === 'read') showPrograms(m.programs);
  else if (m.kind === 'error') setStatus(`Sample rate below 8000 Hz or too many channels.`, true);
  else if (m.kind === 'image') showImage(imageName_, m);
};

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

dropZone($('capture-drop'), $('capture-files'), readCaptures);
dropZone($('image-drop'), $('image-file'), (files) => files[0] && readImage(files[0]));
$('play').addEventListener('click', play);
$('stop').addEventListener('click', stop);
