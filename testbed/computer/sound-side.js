// The test computer's side of sound: the tone it plays on "listen" (its own
// frequency on each channel, so a device can tell left from right), and the
// device's microphone packets, decoded and measured for their strongest tone.
//
// Its audio clock and its picture clock are one clock: sample p of a sound
// stream was captured at the stream's start + p / 48 ms on nowUs(), the clock
// that stamps every picture's capture time.

/** The tone on each channel of the computer's sound, in Hz. */
export const TONES_HZ = Object.freeze([440, 660]);

/** [Pure] The power of one frequency in the samples (Goertzel: one bin without a whole transform). */
export function tonePower(samples, hz, rate = 48000) {
  const k = 2 * Math.cos((2 * Math.PI * hz) / rate);
  let s1 = 0;
  let s2 = 0;
  for (let i = 0; i < samples.length; i++) {
    const s0 = samples[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

/** [Pure] The strongest frequency of the samples between lo and hi Hz, to the step, and their level. */
export function dominantHz(samples, rate = 48000, { lo = 100, hi = 4000, step = 5 } = {}) {
  let best = { hz: 0, power: 0 };
  for (let hz = lo; hz <= hi; hz += step) {
    const power = tonePower(samples, hz, rate);
    if (power > best.power) best = { hz, power };
  }
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  return { hz: best.hz, rms: Math.sqrt(sum / Math.max(1, samples.length)) };
}

const MEASURE_SAMPLES = 16384;
const SKIP_SAMPLES = 24000; // the capture's first half second settles its processing

/** One device's microphone streams: each decoded and measured once it has enough sound. */
export class MicListener {
  constructor(emit) {
    this.emit = emit;
    this.streams = new Map(); // stream -> {packets, first, last, samples, have, skipped, measured, decoder}
  }

  started(m) {
    this.emit({ t: 'mic.started', stream: m.stream, codec: m.codec, rate: m.rate, channels: m.channels, frameMs: m.frameMs });
  }

  packet(stream, position, packet) {
    let s = this.streams.get(stream);
    if (!s) {
      s = { packets: 0, first: position, last: position, samples: [], have: 0, skipped: 0, measured: false, decoder: null };
      s.decoder = new AudioDecoder({
        output: (data) => {
          const plane = new Float32Array(data.numberOfFrames);
          data.copyTo(plane, { planeIndex: 0, format: 'f32-planar' });
          data.close();
          this.take(stream, s, plane);
        },
        error: (e) => this.emit({ t: 'mic.undecodable', stream, message: String(e?.message ?? e) }),
      });
      s.decoder.configure({ codec: 'opus', sampleRate: 48000, numberOfChannels: 1 });
      this.streams.set(stream, s);
      this.emit({ t: 'mic', stream, position });
    }
    s.packets++;
    s.last = position;
    s.decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: Math.round((position * 1e6) / 48000), data: packet }));
  }

  take(stream, s, plane) {
    if (s.measured) return;
    s.skipped += plane.length;
    if (s.skipped <= SKIP_SAMPLES) return;
    s.samples.push(plane);
    s.have += plane.length;
    if (s.have < MEASURE_SAMPLES) return;
    s.measured = true;
    const all = new Float32Array(s.have);
    let at = 0;
    for (const p of s.samples) {
      all.set(p, at);
      at += p.length;
    }
    const { hz, rms } = dominantHz(all);
    this.emit({ t: 'mic.tone', stream, hz, rms, packets: s.packets, first: s.first });
    s.samples = [];
  }

  summary() {
    return [...this.streams].map(([stream, s]) => ({ stream, packets: s.packets, first: s.first, last: s.last }));
  }

  close() {
    for (const s of this.streams.values()) {
      try {
        if (s.decoder.state !== 'closed') s.decoder.close();
      } catch {
        // closing is best effort
      }
    }
  }
}
