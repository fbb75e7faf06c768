// Cuts a run of sample blocks into frames of one size, and brings samples of
// another rate to the frames' rate.
import { FRAME_SAMPLES } from './sound.js';

/** Frames of `size` samples out of blocks of any length; leftovers wait for the next block. */
export class Framer {
  constructor(size = FRAME_SAMPLES) {
    this.size = size;
    this.frame = new Float32Array(size);
    this.fill = 0;
  }

  /** [Command] emit(frame) gets each frame filled; every frame is a buffer of its own, handed over. */
  push(block, emit) {
    let at = 0;
    while (at < block.length) {
      const n = Math.min(this.size - this.fill, block.length - at);
      this.frame.set(block.subarray(at, at + n), this.fill);
      this.fill += n;
      at += n;
      if (this.fill === this.size) {
        const full = this.frame;
        this.frame = new Float32Array(this.size);
        this.fill = 0;
        emit(full);
      }
    }
  }
}

/** Linear resampling of a continuous run of blocks from one rate to another. */
export class Resampler {
  constructor(from, to) {
    this.step = from / to; // input samples per output sample
    this.at = 0; // the next output's place in the current block; below 0 reaches into the last one
    this.last = 0;
  }

  /** [Command] The block's samples at the target rate. */
  push(block) {
    const n = block.length;
    if (n === 0) return new Float32Array(0);
    const out = new Float32Array(Math.ceil((n - this.at) / this.step) + 1);
    let k = 0;
    let at = this.at;
    while (Math.floor(at) + 1 < n) {
      const i = Math.floor(at);
      const f = at - i;
      const a = i < 0 ? this.last : block[i];
      out[k++] = a + (block[i + 1] - a) * f;
      at += this.step;
    }
    this.at = at - n;
    this.last = block[n - 1];
    return out.subarray(0, k);
  }
}
