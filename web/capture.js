// The sound input's frames, from the audio thread straight to the
// decoder's worker through a port, interleaved, a few thousand at a time
// (the audio thread hands over 128 at a time; a message each would cost
// more than the samples).
'use strict';

const Batch = 4096; // frames a message

class Capture extends AudioWorkletProcessor {
  constructor() {
    super();
    this.to = null;
    this.channels = 0;
    this.buf = null;
    this.n = 0;
    this.done = false;
    this.port.onmessage = (e) => {
      if (e.data.port) {
        this.to = e.data.port;
      } else if (e.data.kind === 'end' && !this.done) {
        // Everything heard before the end reaches the worker before it.
        this.flush();
        if (this.to) this.to.postMessage({ end: true });
        this.done = true;
      }
    };
  }

  flush() {
    if (this.n > 0 && this.to) {
      const data = this.buf.slice(0, this.n * this.channels);
      this.to.postMessage({ channels: this.channels, data }, [data.buffer]);
    }
    this.n = 0;
  }

  process(inputs) {
    if (this.done) return false;
    const input = inputs[0];
    if (!this.to || !input || input.length === 0) return true;
    const c = input.length, len = input[0].length;
    if (c !== this.channels) {
      this.flush();
      this.channels = c;
      this.buf = new Float32Array((Batch + len) * c);
    }
    for (let k = 0; k < c; k++) {
      const x = input[k];
      for (let i = 0; i < len; i++) this.buf[(this.n + i) * c + k] = x[i];
    }
    this.n += len;
    if (this.n >= Batch) this.flush();
    return true;
  }
}

registerProcessor('capture', Capture);
