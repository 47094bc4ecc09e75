// Runs the decoder and the encoder away from the page, so that it stays
// responsive while a long capture is read.
'use strict';
importScripts('tapeweb.js');

let tape = null;
const ready = TapeModule().then((m) => { tape = m; });
// The first capture, kept for the views of the wave.
let shown = null;

// Feeds one capture's channels, a block of interleaved frames at a time.
function feed(capture, index, count) {
  const { rate, channels } = capture;
  if (!tape._TapeStart(rate, channels.length)) return false;
  const frames = channels[0].length;
  const block = 4096;
  const input = tape._TapeInput() / 4;
  let next = 0;
  for (let at = 0; at < frames; at += block) {
    const n = Math.min(block, frames - at);
    const heap = tape.HEAPF32;
    for (let c = 0; c < channels.length; c++) {
      const ch = channels[c];
      for (let i = 0; i < n; i++) heap[input + i * channels.length + c] = ch[at + i];
    }
    tape._TapeFeed(n);
    if (at >= next) {
      postMessage({ kind: 'progress', value: (index + at / frames) / count });
      next = at + rate * 10;
    }
  }
  tape._TapeFinish();
  return true;
}

// The capture's level over time, for the overview: the least and the
// greatest sample of the first channel in each stretch.
function envelope(capture, columns) {
  const x = capture.channels[0], per = Math.max(1, Math.floor(x.length / columns));
  const lo = new Float32Array(Math.ceil(x.length / per)), hi = new Float32Array(lo.length);
  for (let k = 0; k < lo.length; k++) {
    let a = Infinity, b = -Infinity;
    for (let i = k * per, e = Math.min(x.length, i + per); i < e; i++) {
      const v = x[i];
      if (v < a) a = v;
      if (v > b) b = v;
    }
    lo[k] = a;
    hi[k] = b;
  }
  return { lo, hi, per, rate: capture.rate, length: x.length };
}

function read(captures) {
  shown = captures[0];
  tape._TapeBegin(captures.length);
  for (let k = 0; k < captures.length; k++) {
    if (!feed(captures[k], k, captures.length)) {
      postMessage({ kind: 'error', index: k });
    }
  }
  const n = tape._TapeEnd();
  const programs = [];
  for (let k = 0; k < n; k++) {
    const at = tape._TapeImage(k), len = tape._TapeImageLen(k), t = tape._TapeTimes(k) / 4;
    const weak = [];
    for (let i = 0; i < tape._TapeWeak(k); i++) {
      weak.push({ byte: tape._TapeWeakByte(k, i), at: tape._TapeWeakAt(k, i) });
    }
    programs.push({
      bytes: tape.HEAPU8.slice(at, at + len),
      times: tape.HEAPF32.slice(t, t + len + 1),
      entry: tape.UTF8ToString(tape._TapeEntry(k)),
      from: tape._TapeFrom(k),
      to: tape._TapeTo(k),
      damaged: tape._TapeDamaged(k) !== 0,
      weak,
    });
  }
  const env = captures.length > 0 && captures[0].channels.length > 0 ? envelope(captures[0], 2000) : null;
  postMessage({ kind: 'read', programs, envelope: env, dropped: tape._TapeDropped() },
              programs.flatMap((p) => [p.bytes.buffer, p.times.buffer]));
}

function image(bytes) {
  const given = tape._TapeGiven();
  const len = bytes.length;
  tape.HEAPU8.set(bytes.subarray(0, len), given);
  const facts = tape._TapeCheck(len) / 4;
  const check = tape.HEAPU32.slice(facts, facts + 5);
  const size = tape._TapeEncode(len);
  const wav = size > 0 ? tape.FS.readFile('/recording.wav') : null;
  postMessage({ kind: 'image', check: Array.from(check), wav }, wav ? [wav.buffer] : []);
}

// The samples of the first capture around a time, for the view of the
// wave at sample scale.
function wave(from, count) {
  if (!shown) return;
  const x = shown.channels[0];
  const a = Math.max(0, Math.min(x.length, from)), b = Math.max(a, Math.min(x.length, from + count));
  const samples = x.slice(a, b);
  postMessage({ kind: 'wave', from: a, rate: shown.rate, samples }, [samples.buffer]);
}

onmessage = async (e) => {
  await ready;
  if (e.data.kind === 'read') read(e.data.captures);
  else if (e.data.kind === 'wave') wave(e.data.from, e.data.count);
  else if (e.data.kind === 'image') image(e.data.bytes);
};
