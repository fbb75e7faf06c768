// A device in Chromium that shows the test computer's picture: it pairs through
// the page's own session modules, runs the codec probe, and hands every unit to
// a VideoSink drawing on a canvas. Its decoders, frames and bitmaps are wrapped
// so that every picture opened and closed is counted. Node drives it one call
// at a time; it answers what the sink drew and the canvas's pixels.
import { loadCore } from '../core/core.js';
import { createBrowserPeer } from '../carrier-browser.js';
import { dial } from '../session.js';
import { VideoSink, probeCodecs, streamOf, viewRequest, viewerMessage } from '../video.js';
import { wasmAv1 } from '../av1.js';
import { markerCentre, MARKER } from '../../../testbed/computer/marker.js';

const DEVICE = Object.freeze({ name: 'Picture device', platform: 'web-linux', appVersion: '1.0' });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The page as the sink sees it, with every decoded picture counted open until closed. */
export function countingScope(counts = { opened: 0, closed: 0, twice: 0 }) {
  const watch = (picture) => {
    counts.opened++;
    const close = picture.close.bind(picture);
    let closed = false;
    picture.close = () => {
      if (closed) counts.twice++;
      else counts.closed++;
      closed = true;
      close();
    };
    return picture;
  };
  class CountedDecoder extends VideoDecoder {
    constructor({ output, error }) {
      super({ output: (frame) => output(watch(frame)), error });
    }
  }
  class CountedFrame extends VideoFrame {
    constructor(...args) {
      super(...args);
      watch(this);
    }
  }
  const scope = {
    counts,
    performance,
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id),
    requestAnimationFrame: (fn) => requestAnimationFrame(fn),
    Event,
    Blob,
    atob: (s) => atob(s),
    VideoDecoder: CountedDecoder,
    EncodedVideoChunk,
    VideoFrame: CountedFrame,
    createImageBitmap: async (...args) => watch(await createImageBitmap(...args)),
  };
  return scope;
}

/** Taps for a benchmark: onUnit(au) and onStarted(message) before the sink, and more sink options. */
export const hooks = { onUnit: null, onStarted: null, sinkOptions: null };

const s = {
  core: null,
  conn: null,
  sink: null,
  scope: null,
  canvas: null,
  probe: null,
  codecs: [],
  started: [],
  lost: [],
  keyAsks: 0,
  units: 0,
  closed: null,
};

function newSink(options = {}) {
  s.scope = countingScope();
  s.canvas?.remove();
  s.canvas = document.body.appendChild(document.createElement('canvas'));
  s.canvas.width = 1280;
  s.canvas.height = 800;
  s.sink = new VideoSink({
    canvas: s.canvas,
    core: s.core,
    scope: s.scope,
    needKeyframe: () => {
      s.keyAsks++;
      s.conn?.control({ t: 'keyframe' });
    },
    onCodecLost: (codec) => {
      s.lost.push(codec);
      s.codecs = s.codecs.filter((c) => c !== codec);
      sendView();
    },
    ...hooks.sinkOptions,
    ...options,
  });
}

function onEvent(e) {
  if (e.t === 'closed') s.closed = e.code;
  if (e.t === 'control' && e.message.t === 'video.started') {
    s.started.push(e.message);
    hooks.onStarted?.(e.message);
    s.sink?.start(streamOf(e.message, s.probe));
  }
  if (e.t === 'video') {
    s.units++;
    hooks.onUnit?.(e.au);
    s.sink?.push(e.au);
  }
}

let view = {};
function sendView() {
  return s.conn.control({ ...viewRequest({ codecs: s.codecs, refreshHz: 60 }), ...view, codecs: s.codecs });
}

/** Pairs with the computer's link and makes the sink. */
export async function connect({ args }) {
  s.core ??= await loadCore(new URL('../core/corvane.wasm', import.meta.url));
  s.conn = await dial({
    core: s.core,
    createPeer: (o) => createBrowserPeer(o),
    link: args.link,
    device: DEVICE,
    origin: new URL(args.link).origin,
    confirm: async () => true,
    onEvent,
  });
  newSink();
  return { open: s.conn.open };
}

/** The probe's answer on this browser; args.sample is a recorded AV1 key frame {width, height, data}. */
export async function probe({ args }) {
  // args.wasm {base, sri}: the in-page AV1 decoder, asked for AV1 alone (wasmOnly)
  const wasm = args.wasm ? () => wasmAv1(globalThis, args.wasm) : undefined;
  const r = await probeCodecs(globalThis, { samples: args.sample ? { av1: args.sample } : {}, frameMs: args.frameMs ?? 1000 / 60, wasm, wasmOnly: !!args.wasm });
  s.probe = r;
  return { codecs: r.codecs, hardware: [...r.hardware], backup: [...r.backup], inWasm: [...r.inWasm], wasmApi: r.wasmApi, decodeMs: r.decodeMs };
}

/** A 1920×1080 AV1 key frame of a page of text, in one temporal unit, encoded here. */
export async function recordKeyFrame() {
  const canvas = new OffscreenCanvas(1920, 1080);
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#f4f4f4';
  ctx.fillRect(0, 0, 1920, 1080);
  ctx.fillStyle = '#202020';
  ctx.font = '18px monospace';
  for (let y = 30; y < 1080; y += 24) ctx.fillText(`line ${y}: the quick brown fox jumps over the lazy dog 0123456789 `.repeat(2), 12, y);
  const chunks = [];
  const encoder = new VideoEncoder({ output: (c) => chunks.push(c), error: () => {} });
  encoder.configure({ codec: 'av01.0.08M.08', width: 1920, height: 1080, bitrate: 8e6, framerate: 60, latencyMode: 'realtime' });
  const frame = new VideoFrame(canvas, { timestamp: 0 });
  encoder.encode(frame, { keyFrame: true });
  frame.close();
  await encoder.flush();
  encoder.close();
  const bytes = new Uint8Array(chunks[0].byteLength);
  chunks[0].copyTo(bytes);
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return { width: 1920, height: 1080, data: btoa(text).replace(/.{76}/g, '$&\n') };
}

/** Asks for a stream of these codecs (in order), at the size and rate given. */
export function ask({ args }) {
  s.codecs = [...args.codecs];
  view = { fps: args.fps ?? 30, maxWidth: args.maxWidth ?? 640, maxHeight: args.maxHeight ?? 360 };
  return sendView();
}

/** Waits until `count` more pictures are drawn of a stream of `codec` (when given). */
export async function pictures({ args }) {
  const { count = 10, codec = null, timeoutMs = 12000 } = args;
  const end = performance.now() + timeoutMs;
  let from = null;
  while (performance.now() < end) {
    const ok = !codec || s.started.at(-1)?.codec === codec;
    if (ok && from === null) from = s.sink.frames;
    if (ok && s.sink.frames - from >= count) break;
    await sleep(20);
  }
  return status();
}

/** The canvas's pixel at the marker's centre, and around it. */
export function sample() {
  const { pictureWidth: w, pictureHeight: h } = s.canvas;
  const sx = s.canvas.width / w;
  const sy = s.canvas.height / h;
  const [x, y] = markerCentre(w, h);
  const ctx = s.canvas.getContext('2d');
  const at = (px, py) => [...ctx.getImageData(Math.round(px * sx), Math.round(py * sy), 1, 1).data.slice(0, 3)];
  return {
    marker: at(x, y),
    // just outside the block, to its left: the desktop, not the marker
    beside: at(MARKER.x * w - 12, y),
    want: [...MARKER.rgb],
    backing: [s.canvas.width, s.canvas.height],
    picture: [w, h],
  };
}

export function status() {
  return {
    frames: s.sink.frames,
    late: s.sink.late,
    dropped: s.sink.dropped,
    units: s.units,
    started: s.started.map((m) => ({ codec: m.codec, width: m.width, height: m.height, fps: m.fps })),
    lost: [...s.lost],
    keyAsks: s.keyAsks,
    playoutMs: s.sink.playoutMs,
    codecs: [...s.codecs],
    picture: [s.canvas.pictureWidth, s.canvas.pictureHeight],
    counts: { ...s.scope.counts },
    closed: s.closed,
  };
}

/** Stops the sink (as the session's end does) and answers the picture counts. */
export async function stopSink() {
  const sink = s.sink;
  s.sink = null;
  sink.stop();
  await sleep(300); // a decode or a JPEG in flight settles
  const out = { counts: { ...s.scope.counts }, report: viewerMessage(sink.report()) };
  newSink();
  s.started = [];
  return out;
}

/** A fresh sink on a fresh canvas with these options over the hooks' (for a benchmark's presenter); the next view starts its stream. */
export function renewSink(options = {}) {
  s.sink?.close();
  newSink(options);
}

export function close() {
  s.conn?.close();
  return { closed: true };
}
