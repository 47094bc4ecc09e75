// Runs the decoder and the encoder away from the page, so that it stays
// responsive while a long capture is read.
'use strict';
importScripts('tapeweb.js');

let tape = null;
const ready = TapeModule().then((m) => { tape = m; });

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

function read(captures) {
  tape._TapeBegin(captures.length);
  for (let k = 0; k < captures.length; k++) {
    if (!feed(captures[k], k, captures.length)) {
      postMessage({ kind: 'error', index: k });
    }
  }
  const n = tape._TapeEnd();
  const programs = [];
  for (let k = 0; k < n; k++) {
    const at = tape._TapeImage(k), len = tape._TapeImageLen(k);
    programs.push({
      bytes: tape.HEAPU8.slice(at, at + len),
      entry: tape.UTF8ToString(tape._TapeEntry(k)),
      from: tape._TapeFrom(k),
      to: tape._TapeTo(k),
      damaged: tape._TapeDamaged(k) !== 0,
    });
  }
  postMessage({ kind: 'read', programs }, programs.map((p) => p.bytes.buffer));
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

onmessage = async (e) => {
  await ready;
  if (e.data.kind === 'read') read(e.data.captures);
  else if (e.data.kind === 'image') image(e.data.bytes);
};
