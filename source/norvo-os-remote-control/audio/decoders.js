// The player's two Opus decoders behind one shape: decode(packet, position),
// conceal(position) and close(). Each hands what it decoded to play(planes,
// position); a packet it refuses throws from decode.
import { RATE, deinterleave } from './context.js';

const usOf = (position) => Math.round((position * 1_000_000) / RATE);
const positionOf = (us) => Math.round((us * RATE) / 1_000_000);

/** Decodes and conceals nothing: the stream is silent until a real decoder takes over. */
export const silentDecoder = () => ({ decode() {}, conceal() {}, close() {} });

/**
 * The platform's decoder. It has no concealment: a lost packet is silence.
 * onError(error) hears a decoder failure; the decoder is spent after it.
 */
export function webCodecsDecoder({ channels, play, onError, scope = globalThis }) {
  const decoder = new scope.AudioDecoder({
    output: (data) => {
      let planes;
      let position;
      try {
        const n = data.numberOfFrames;
        planes = [];
        for (let c = 0; c < data.numberOfChannels; c++) {
          const plane = new Float32Array(n);
          data.copyTo(plane, { planeIndex: c, format: 'f32-planar' });
          planes.push(plane);
        }
        position = positionOf(data.timestamp);
      } finally {
        data.close();
      }
      play(planes, position);
    },
    error: (e) => onError(e),
  });
  decoder.configure({ codec: 'opus', sampleRate: RATE, numberOfChannels: channels });
  return {
    decode(packet, position) {
      decoder.decode(new scope.EncodedAudioChunk({ type: 'key', timestamp: usOf(position), data: packet }));
    },
    conceal() {},
    close() {
      if (decoder.state !== 'closed') decoder.close();
    },
  };
}

/**
 * The wire core's decoder (its Opus module must be loaded: throws otherwise).
 * Its output is interleaved stereo whatever the stream's own count.
 */
export function coreDecoder({ core, play, onConceal }) {
  const decoder = core.opus();
  const out = (samples, position) => {
    if (samples.length > 0) play(deinterleave(samples, 2), position);
  };
  return {
    decode(packet, position) {
      out(decoder.decode(packet), position);
    },
    conceal(position) {
      onConceal();
      out(decoder.decode(null), position);
    },
    close() {
      decoder.close();
    },
  };
}
