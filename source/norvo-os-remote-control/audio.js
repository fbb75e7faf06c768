// The computer's sound on this device: the page's audio context, the Opus
// decoders and the player that keeps the sound on its pictures' time.
export { RATE, audioContext, opusDecoderKind, levelDb, deinterleave } from './audio/context.js';
export * from './audio/player.js';
