// The one sound format of every stream, both ways: Opus at 48 kHz in 20 ms frames.

/** Samples per second per channel. */
export const SAMPLE_RATE = 48000;
/** Samples per channel in one 20 ms frame. */
export const FRAME_SAMPLES = 960;
