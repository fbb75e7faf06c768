// The picture: which codecs this device names and the view request, the video
// sink that decodes the computer's units, and the playout clock and pacing that
// draw its pictures on the session's canvas.
export * from './video/probe.js';
export * from './video/playout.js';
export * from './video/sink.js';
