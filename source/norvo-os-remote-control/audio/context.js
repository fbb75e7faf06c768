// The page's one audio context, the question of which Opus decoder the page
// has, and the small sample helpers of the player.

import { SAMPLE_RATE as RATE } from '../shared/sound.js';

/** Samples per second per channel of every buffer the player makes. */
export { RATE };

const contexts = new WeakMap(); // scope -> its one context

/**
 * [Command] The page's audio context, made on first use; null without Web Audio.
 * A device that refuses 48 kHz gets a context at its own rate: the buffers stay
 * at 48 kHz and the platform resamples them.
 */
export function audioContext(scope = globalThis) {
  if (contexts.has(scope)) return contexts.get(scope);
  const Context = scope?.AudioContext ?? scope?.webkitAudioContext;
  if (typeof Context !== 'function') return null;
  let context = null;
  try {
    context = new Context({ latencyHint: 'interactive', sampleRate: RATE });
  } catch {
    try {
      context = new Context();
    } catch {
      return null; // asked again at the next need
    }
  }
  contexts.set(scope, context);
  return context;
}

/** [Query] "webcodecs" when the page decodes Opus itself, else "core". */
export async function opusDecoderKind(scope = globalThis) {
  const Decoder = scope?.AudioDecoder;
  if (typeof Decoder?.isConfigSupported !== 'function' || typeof scope.EncodedAudioChunk !== 'function') return 'core';
  try {
    const answer = await Decoder.isConfigSupported({ codec: 'opus', sampleRate: RATE, numberOfChannels: 2 });
    return answer?.supported === true ? 'webcodecs' : 'core';
  } catch {
    return 'core';
  }
}

/** [Pure] dBFS RMS of the samples; minus infinity for silence. */
export function levelDb(samples) {
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  if (sum === 0) return -Infinity;
  return 10 * Math.log10(sum / samples.length);
}

/** [Pure] Interleaved samples as one plane per channel, floor(length / channels) each. */
export function deinterleave(samples, channels) {
  const n = Math.floor(samples.length / channels);
  const planes = [];
  for (let c = 0; c < channels; c++) {
    const plane = new Float32Array(n);
    for (let i = 0, j = c; i < n; i++, j += channels) plane[i] = samples[j];
    planes.push(plane);
  }
  return planes;
}
