// Runs the decoder and the encoder away from the page, so that it stays
// responsive while a long capture is read.
'use strict';
importScripts('tapeweb.js');

let tape = null;
const ready = TapeModule().then((m) => { tape = m; }, () => postMessage({ kind: 'fatal' }));
// The captures, kept for the views of the wave: their samples, or the
// files they are read from.
let kept = [];

const Block = 4096; // frames a feed, as the bridge takes them
const Slice = 1 << 20; // bytes read from a file at a time

// The capture's level over time, for the overview: the least and the
// greatest sample of the first channel in each of about 2000 stretches,
// gathered as the samples go by.
function envelope(length, rate) {
  const per = Math.max(1, Math.floor(length / 2000));
  const lo = new Float32Array(Math.max(1, Math.ceil(length / per))).fill(Infinity);
  const hi = new Float32Array(lo.length).fill(-Infinity);
  return { lo, hi, per, rate, length };
}
function gather(env, x, from, n, stride) {
  for (let i = 0; i < n; i++) {
    const k = Math.min(env.lo.length - 1, Math.floor((from + i) / env.per)), v = x[i * stride];
    if (v < env.lo[k]) env.lo[k] = v;
    if (v > env.hi[k]) env.hi[k] = v;
  }
}

// Samples as libsndfile gives them to tapeload, so that both read alike.
function converter(layout) {
  const { kind, little } = layout;
  switch (kind) {
    case 'u8': return (v, at) => (v.getUint8(at) - 128) / 128;
    case 's8': return (v, at) => v.getInt8(at) / 128;
    case 's16': return (v, at) => v.getInt16(at, little) / 32768;
    case 's24': return little
      ? (v, at) => ((v.getInt8(at + 2) << 16) | (v.getUint8(at + 1) << 8) | v.getUint8(at)) / 8388608
      : (v, at) => ((v.getInt8(at) << 16) | (v.getUint8(at + 1) << 8) | v.getUint8(at + 2)) / 8388608;
    case 's32': return (v, at) => v.getInt32(at, little) / 2147483648;
    case 'f32': return (v, at) => v.getFloat32(at, little);
    default: return (v, at) => v.getFloat64(at, little);
  }
}

// Interleaved samples of frames [from, from + n) of a file's capture into
// `out`; fewer when the file ends (or can no longer be read: null).
function readFrames(capture, from, n, out) {
  const { layout, file } = capture;
  const size = layout.bytes * layout.channels;
  const a = layout.start + from * size, b = Math.min(layout.start + layout.length, a + n * size);
  if (b <= a) return 0;
  let bytes;
  try {
    bytes = new FileReaderSync().readAsArrayBuffer(file.slice(a, b));
  } catch (e) {
    return null;
  }
  const v = new DataView(bytes), get = capture.get, frames = Math.floor(bytes.byteLength / size);
  for (let i = 0, k = frames * layout.channels; i < k; i++) out[i] = get(v, i * layout.bytes);
  return frames;
}

// Feeds one capture, a block of interleaved frames at a time. Returns
// null when it went to its end, else the message that ends the reading.
function feed(capture, index, count, choice, env) {
  const file = !!capture.file;
  const rate = file ? capture.layout.rate : capture.rate;
  const nch = file ? capture.layout.channels : capture.channels.length;
  if (!tape._TapeStart(rate, nch)) return `Not a recording: ${capture.name}`;
  const size = file ? capture.layout.bytes * nch : 0;
  const frames = file ? Math.floor(capture.layout.length / size) : capture.channels[0].length;
  if (file) capture.get = converter(capture.layout);
  const input = tape._TapeInput() / 4;
  const slice = file ? new Float32Array(Math.max(Block, Math.floor(Slice / size)) * nch) : null;
  let failure = null, next = 0, got = 0, sliceAt = 0;
  for (let at = 0; at < frames; at += Block) {
    let n = Math.min(Block, frames - at);
    const heap = tape.HEAPF32;
    if (file) {
      if (at >= sliceAt + got) {
        sliceAt = at;
        got = readFrames(capture, at, slice.length / nch, slice);
        if (got === null) {
          failure = 'Cannot read source file.';
          break;
        }
      }
      n = Math.min(n, sliceAt + got - at);
      if (n <= 0) break;
      const off = (at - sliceAt) * nch;
      heap.set(slice.subarray(off, off + n * nch), input);
      if (env) gather(env, slice.subarray(off), at, n, nch);
    } else {
      for (let c = 0; c < nch; c++) {
        const ch = capture.channels[c];
        for (let i = 0; i < n; i++) heap[input + i * nch + c] = ch[at + i];
      }
      if (env) gather(env, capture.channels[0].subarray(at), at, n, 1);
    }
    tape._TapeFeed(n);
    if (at >= next) {
      postMessage({ kind: 'progress', choice, value: (index + at / frames) / count });
      next = at + rate * 10;
    }
  }
  tape._TapeFinish();
  return failure;
}

function read(choice, captures, given, failure) {
  kept = captures;
  const shown = captures[0];
  const first = shown.file
    ? envelope(Math.floor(shown.layout.length / (shown.layout.bytes * shown.layout.channels)), shown.layout.rate)
    : envelope(shown.channels[0].length, shown.rate);
  tape._TapeBegin(given);
  // A capture that cannot be read ends the reading; the page's own
  // message, for a capture after these, comes last.
  let ended = null;
  for (let k = 0; k < captures.length && !ended; k++) {
    ended = feed(captures[k], k, given, choice, k === 0 ? first : null);
  }
  failure = ended || failure;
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
      recording: tape._TapeRecording(k),
      total: tape._TapeTotal(k),
      damaged: tape._TapeDamaged(k) !== 0,
      weak,
    });
  }
  const env = first.length > 0 ? first : null;
  postMessage({ kind: 'read', choice, programs, envelope: env, names: captures.map((c) => c.name), dropped: tape._TapeDropped(),
                unmerged: tape._TapeUnmerged() !== 0, failure },
              programs.flatMap((p) => [p.bytes.buffer, p.times.buffer]));
}

function image(bytes) {
  const given = tape._TapeGiven();
  const len = bytes.length;
  tape.HEAPU8.set(bytes.subarray(0, len), given);
  const facts = tape._TapeCheck(len) / 4;
  const check = tape.HEAPU32.slice(facts, facts + 5);
  const sum = tape.UTF8ToString(tape._TapeCheckText());
  const size = tape._TapeEncode(len);
  const wav = size > 0 ? tape.FS.readFile('/recording.wav') : null;
  postMessage({ kind: 'image', check: Array.from(check), sum, wav }, wav ? [wav.buffer] : []);
}

// The k-th image as edited by hand, `bytes`, judged again: its entry, and
// where its checksum is wrong, the suspects of each checksum bit off.
function judge(ask, k, bytes) {
  tape.HEAPU8.set(bytes, tape._TapeGiven());
  const n = tape._TapeJudge(k, bytes.length);
  const suspects = [];
  for (let i = 0; i < n; i++) {
    suspects.push({ sum: tape._TapeSuspectSum(i), bit: tape._TapeSuspectBit(i), chance: tape._TapeSuspectChance(i) });
  }
  postMessage({ kind: 'judged', ask, entry: tape.UTF8ToString(tape._TapeJudged()), suspects });
}

// The samples of a capture's first channel over `span` seconds around
// time `t`, for the view of the wave at sample scale.
function wave(ask, recording, t, span) {
  const shown = kept[recording];
  if (!shown) return;
  const rate = shown.file ? shown.layout.rate : shown.rate;
  const count = Math.round(rate * span);
  let from = Math.round(t * rate) - Math.floor(count / 2), samples;
  if (shown.file) {
    const { layout } = shown;
    const total = Math.floor(layout.length / (layout.bytes * layout.channels));
    const a = Math.max(0, Math.min(total, from)), n = Math.max(0, Math.min(total, from + count) - a);
    const all = new Float32Array(n * layout.channels);
    const got = readFrames(shown, a, n, all) || 0;
    samples = new Float32Array(got);
    for (let i = 0; i < got; i++) samples[i] = all[i * layout.channels];
    from = a;
  } else {
    const x = shown.channels[0];
    const a = Math.max(0, Math.min(x.length, from)), b = Math.max(a, Math.min(x.length, from + count));
    samples = x.slice(a, b);
    from = a;
  }
  postMessage({ kind: 'wave', ask, from, rate, samples }, [samples.buffer]);
}

onmessage = async (e) => {
  await ready;
  if (!tape) return;
  if (e.data.kind === 'read') read(e.data.choice, e.data.captures, e.data.given, e.data.failure);
  else if (e.data.kind === 'wave') wave(e.data.ask, e.data.recording, e.data.t, e.data.span);
  else if (e.data.kind === 'judge') judge(e.data.ask, e.data.k, e.data.bytes);
  else if (e.data.kind === 'image') image(e.data.bytes);
};
