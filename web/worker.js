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
  for (let k = 0; k < n; k++) programs.push(program(k));
  const env = first.length > 0 ? first : null;
  postMessage({ kind: 'read', choice, programs, envelope: env, names: captures.map((c) => c.name), dropped: tape._TapeDropped(),
                unmerged: tape._TapeUnmerged() !== 0, failure },
              programs.flatMap((p) => [p.bytes.buffer, p.times.buffer]));
}

// The k-th program found, as the page shows it.
function program(k) {
  const at = tape._TapeImage(k), len = tape._TapeImageLen(k), t = tape._TapeTimes(k) / 4;
  const weak = [], strt = tape.HEAPU8[at] << 8 | tape.HEAPU8[at + 1], total = tape._TapeTotal(k);
  for (let i = 0; i < tape._TapeWeak(k); i++) {
    const byte = tape._TapeWeakByte(k, i), when = tape._TapeWeakAt(k, i);
    weak.push({ byte, at: when, time: timeText(when), where: whereText(strt, total, byte) });
  }
  return {
    bytes: tape.HEAPU8.slice(at, at + len),
    times: tape.HEAPF32.slice(t, t + len + 1),
    entry: tape.UTF8ToString(tape._TapeEntry(k)),
    from: tape._TapeFrom(k),
    to: tape._TapeTo(k),
    recording: tape._TapeRecording(k),
    total: tape._TapeTotal(k),
    damaged: tape._TapeDamaged(k) !== 0,
    weak,
  };
}

// ---- A live capture: frames from the page's audio worklet, through a
// port of their own, fed to the decoders as they come and kept as 16-bit
// samples. The decoders are fed those same samples, so that the WAV
// offered reads back (in tapeload or here) exactly as it was read live.
const Room = 512 << 20; // bytes of samples a capture may keep
const RoomWarn = 60; // s before the room ends that the page says so
const StatusEvery = 0.25; // s of the capture between status lines
let live = null;

function liveStart(port, rate, name, room) {
  live = { port, rate, name, room: room > 0 ? Math.min(room, Room) : Room, channels: 0, chunks: [], bytes: 0, frames: 0, posted: 0, status: 0, busy: 0, warned: false,
           jumps: [] };
  kept = [{ name, live, rate }];
  if (port) port.onmessage = (e) => (e.data.end ? liveEnd('stop') : liveFrames(e.data.channels, e.data.data));
}

// A capture read straight from the sound input's track, where the browser
// can: the frames as the device gave them, each batch with the time it was
// taken. Audio the input lost or gained shows as a jump between the time a
// batch was due (the last one's, plus its frames) and its own; the page's
// audio graph, which puts silence in where its clock and the input's part,
// is not in the way. `lose` (s, for tests) makes the times jump by 10 ms
// there, as a device that lost that much.
const Jump = 2000; // µs a batch's time may differ from when it was due
async function liveTrack(readable, rate, name, room, lose) {
  liveStart(null, rate, name, room);
  const mine = live, reader = readable.getReader();
  mine.reader = reader;
  let due = 0, shift = 0, batches = 0;
  for (;;) {
    let got;
    try {
      got = await reader.read();
    } catch (e) {
      break;
    }
    if (got.done) break;
    const a = got.value;
    if (live !== mine || mine.ended) {
      a.close();
      break;
    }
    const n = a.numberOfFrames, c = a.numberOfChannels, rate = a.sampleRate;
    if (mine.channels === 0) {
      mine.rate = rate;
      kept[0].rate = rate;
    }
    if (lose > 0 && shift === 0 && mine.frames >= lose * mine.rate) shift = 10000;
    const at = a.timestamp + shift;
    const data = new Float32Array(n * c), plane = new Float32Array(n);
    for (let k = 0; k < c; k++) {
      a.copyTo(plane, { planeIndex: k, format: 'f32-planar' });
      for (let i = 0; i < n; i++) data[i * c + k] = plane[i];
    }
    a.close();
    // The first batch bears the time the track was opened at (Chromium's
    // comes some 40 ms after the second's): the times are held against
    // each other from the second on.
    if (batches >= 2 && Math.abs(at - due) >= Jump) liveJump((at - due) / 1e6);
    due = at + n / rate * 1e6;
    batches++;
    liveFrames(c, data);
  }
  if (live === mine) liveEnd('stop');
}

// Audio lost (`d` > 0 s) or gained (< 0) where the frames now come: said
// to the page at once, kept for the capture's summary.
function liveJump(d) {
  live.jumps.push({ at: live.frames / live.rate, d });
  postMessage({ kind: 'live-jump', ...jumpText(live) });
}

// What the jumps come to: the audio lost and gained, and where.
function jumpText(l) {
  const where = l.jumps.slice(0, 4).map((j) => timeText(j.at)).join(', ') + (l.jumps.length > 4 ? ', …' : '');
  const ms = (sign) => Math.round(l.jumps.reduce((sum, j) => sum + Math.max(0, sign * j.d), 0) * 1000);
  return { jumps: l.jumps.length, lost: ms(1), gained: ms(-1), where };
}

function liveStop() {
  if (!live || live.ended || !live.reader) return;
  live.reader.cancel().catch(() => {});
}

function liveFrames(channels, data) {
  if (!live || live.ended) return;
  const t0 = performance.now();
  if (live.channels === 0) {
    // A tape has two tracks at most: an input of more gives its first two.
    tape._TapeBegin(1);
    if (!tape._TapeStart(live.rate, Math.min(channels, 2))) return liveEnd('rate');
    live.channels = Math.min(channels, 2);
  }
  // The channels the capture began with (a device that changes its
  // count mid-way gives its first ones, or its last one again).
  const c = live.channels, room = Math.floor((live.room - live.bytes) / (2 * c));
  const frames = Math.min(Math.floor(data.length / channels), room);
  const q = new Int16Array(frames * c);
  for (let i = 0; i < frames; i++) {
    for (let k = 0; k < c; k++) {
      const v = Math.round(data[i * channels + Math.min(k, channels - 1)] * 32768);
      q[i * c + k] = v > 32767 ? 32767 : v < -32768 ? -32768 : v || 0;
    }
  }
  live.chunks.push(q);
  live.bytes += q.byteLength;
  const input = tape._TapeInput() / 4, heap = tape.HEAPF32;
  for (let at = 0; at < frames; at += Block) {
    const n = Math.min(Block, frames - at);
    for (let i = 0; i < n * c; i++) heap[input + i] = q[at * c + i] / 32768;
    tape._TapeFeed(n);
  }
  live.frames += frames;
  live.busy += performance.now() - t0;
  // A program found is in the line at once.
  const seconds = live.frames / live.rate;
  if (postFound() || seconds >= live.status) {
    live.status = seconds + StatusEvery;
    const f = tape._TapeStatus(live.posted) / 8;
    const [peak, clipped, speed] = tape.HEAPF64.slice(f, f + 3);
    postMessage({ kind: 'live-status', text: tape.UTF8ToString(tape._TapeStatusText()), peak, clipped, speed,
                  share: live.busy / 1000 / seconds, rate: live.rate });
  }
  const left = (live.room - live.bytes) / (2 * c * live.rate);
  if (!live.warned && left <= RoomWarn) {
    live.warned = true;
    postMessage({ kind: 'live-room', left });
  }
  if (frames < Math.floor(data.length / channels) || live.bytes + 2 * c > live.room) liveEnd('full');
}

// The programs handed on since the last look, to the page at once.
function postFound() {
  const n = tape._TapeFound(), before = live.posted;
  for (; live.posted < n; live.posted++) {
    const p = program(live.posted);
    postMessage({ kind: 'found', program: p }, [p.bytes.buffer, p.times.buffer]);
  }
  return live.posted > before;
}

// The capture ends as a recording does; what it holds becomes a WAV.
function liveEnd(reason) {
  if (!live || live.ended) return;
  live.ended = true;
  if (live.port) live.port.onmessage = null;
  if (live.reader) live.reader.cancel().catch(() => {});
  let level = null;
  if (live.channels > 0) {
    tape._TapeFinish();
    tape._TapeEnd();
    postFound();
    tape._TapeStatus(live.posted);
    postMessage({ kind: 'live-status', text: tape.UTF8ToString(tape._TapeStatusText()), peak: null, clipped: 0, speed: 0,
                  share: live.busy / 1000 / (live.frames / live.rate) });
    // The level over the whole capture, for its summary.
    const w = tape._TapeWholeLevel(live.rate) / 8;
    const [peak, clipped, clippedTime] = tape.HEAPF64.slice(w, w + 3);
    level = { peak, clipped, clippedTime: timeText(clippedTime) };
  }
  const c = Math.max(1, live.channels), env = envelope(live.frames, live.rate);
  let at = 0;
  for (const q of live.chunks) {
    const x = new Float32Array(q.length / c);
    for (let i = 0; i < x.length; i++) x[i] = q[i * c] / 32768;
    gather(env, x, at, x.length, 1);
    at += x.length;
  }
  const wav = new Blob([wavHeader(live.bytes, live.rate, c), ...live.chunks], { type: 'audio/wav' });
  postMessage({ kind: 'live-end', reason, wav, envelope: live.frames > 0 ? env : null, name: live.name, rate: live.rate,
                seconds: live.frames / live.rate, time: timeText(live.frames / live.rate), share: live.frames > 0 ? live.busy / 1000 / (live.frames / live.rate) : 0,
                dropped: tape._TapeDropped(), level, jumps: live.jumps.length > 0 ? jumpText(live) : null });
}

// A 16-bit PCM WAV's header for `bytes` of samples.
function wavHeader(bytes, rate, channels) {
  const h = new DataView(new ArrayBuffer(44));
  const text = (at, s) => { for (let i = 0; i < 4; i++) h.setUint8(at + i, s.charCodeAt(i)); };
  text(0, 'RIFF');
  h.setUint32(4, 36 + bytes, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  h.setUint32(16, 16, true);
  h.setUint16(20, 1, true);
  h.setUint16(22, channels, true);
  h.setUint32(24, rate, true);
  h.setUint32(28, rate * channels * 2, true);
  h.setUint16(32, channels * 2, true);
  h.setUint16(34, 16, true);
  text(36, 'data');
  h.setUint32(40, bytes, true);
  return h.buffer;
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
  const read = tape._TapeImage(k), strt = tape.HEAPU8[read] << 8 | tape.HEAPU8[read + 1], total = tape._TapeTotal(k);
  const suspects = [];
  for (let i = 0; i < n; i++) {
    const bit = tape._TapeSuspectBit(i), chance = tape._TapeSuspectChance(i);
    suspects.push({ sum: tape._TapeSuspectSum(i), bit, chance, odds: chanceText(chance), where: whereText(strt, total, bit >> 3) });
  }
  // Why the decoder would not mend it, in the report's own terms.
  const why = { off: tape._TapeOffBits(), most: tape._TapeMostMends(), wrong: chanceText(tape._TapeMendWrong()),
                limit: chanceText(tape._TapeMendLimit()) };
  postMessage({ kind: 'judged', ask, entry: tape.UTF8ToString(tape._TapeJudged()), suspects, why });
}

// The samples of a capture's first channel over `span` seconds around
// time `t`, for the view of the wave at sample scale.
function wave(ask, recording, t, span) {
  const shown = kept[recording];
  if (!shown) return;
  const rate = shown.file ? shown.layout.rate : shown.rate;
  const count = Math.round(rate * span);
  let from = Math.round(t * rate) - Math.floor(count / 2), samples;
  if (shown.live) {
    const { chunks, channels, frames } = shown.live;
    const a = Math.max(0, Math.min(frames, from)), b = Math.max(a, Math.min(frames, from + count));
    samples = new Float32Array(b - a);
    let at = 0;
    for (const q of chunks) {
      const n = q.length / channels;
      for (let i = Math.max(a, at); i < Math.min(b, at + n); i++) samples[i - a] = q[(i - at) * channels] / 32768;
      at += n;
      if (at >= b) break;
    }
    from = a;
  } else if (shown.file) {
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

// Times and image bytes ([start address, total, byte]) as the report
// writes them, for the page's own texts.
function timeText(t) {
  return tape.UTF8ToString(tape._TapeTimeText(t));
}
function chanceText(risk) {
  return tape.UTF8ToString(tape._TapeChanceText(risk));
}
function whereText(strt, total, byte) {
  return tape.UTF8ToString(tape._TapeWhereText(strt, total, byte));
}
function format(ask, times, places) {
  postMessage({ kind: 'formatted', ask, times: times.map(timeText), places: places.map((p) => whereText(...p)) });
}

onmessage = async (e) => {
  await ready;
  if (!tape) return;
  if (e.data.kind === 'read') read(e.data.choice, e.data.captures, e.data.given, e.data.failure);
  else if (e.data.kind === 'wave') wave(e.data.ask, e.data.recording, e.data.t, e.data.span);
  else if (e.data.kind === 'judge') judge(e.data.ask, e.data.k, e.data.bytes);
  else if (e.data.kind === 'live') liveStart(e.data.port, e.data.rate, e.data.name, e.data.room);
  else if (e.data.kind === 'live-track') liveTrack(e.data.readable, e.data.rate, e.data.name, e.data.room, e.data.lose);
  else if (e.data.kind === 'live-stop') liveStop();
  else if (e.data.kind === 'image') image(e.data.bytes);
  else if (e.data.kind === 'format') format(e.data.ask, e.data.times, e.data.places);
};
