// The "mic-frames" processor: on the audio rendering thread, it cuts the
// capture's first channel into 20 ms frames at 48 kHz and posts each to the
// page, handing the frame's buffer over. A context at another rate is brought
// to 48 kHz here, so the frames always hold what the encoder expects.
import { Framer, Resampler } from './shared/framer.js';
import { FRAME_SAMPLES, SAMPLE_RATE as RATE } from './shared/sound.js';

const Processor = globalThis.AudioWorkletProcessor ?? class {};

export class MicFrames extends Processor {
  constructor(options) {
    super(options);
    const rate = globalThis.sampleRate ?? RATE;
    this.framer = new Framer(options?.processorOptions?.size ?? FRAME_SAMPLES);
    this.resampler = rate === RATE ? null : new Resampler(rate, RATE);
    this.stopped = false;
    // the page says stop when its capture closes: the processor then ends
    this.port.onmessage = (e) => {
      if (e.data?.t === 'stop') this.stopped = true;
    };
  }

  process(inputs) {
    if (this.stopped) return false;
    const channel = inputs[0]?.[0];
    if (channel && channel.length > 0) {
      const block = this.resampler ? this.resampler.push(channel) : channel;
      this.framer.push(block, (frame) => this.port.postMessage(frame, [frame.buffer]));
    }
    return true;
  }
}

if (typeof globalThis.registerProcessor === 'function') globalThis.registerProcessor('mic-frames', MicFrames);
