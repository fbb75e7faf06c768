// The picture: which codecs this device names and the view request, the video
// sink that decodes the computer's units, and the playout clock and pacing that
// draw its pictures on the session's canvas. What the page uses of it; tests
// and the WebGL2 presenter reach the pieces in video/ directly.
export { probeCodecs, wasmAv1Loader, viewRequest, measureRefresh } from './video/probe.js';
export { VideoSink, streamOf, statusAfterNotice, viewerMessage } from './video/sink.js';
