// This device's microphone as 20 ms mono Opus packets: what the page can
// capture with, the two encoders, and the two ways of capturing (the page's
// own, through an audio worklet, and an app shell's).
import { shellBridge } from '../shared/bridge.js';
import { Framer } from '../shared/framer.js';
import { FRAME_SAMPLES, SAMPLE_RATE } from '../shared/sound.js';
import { bestEffort, traceAs } from '../shared/trace.js';

export const MIC_RATE = SAMPLE_RATE;
export const MIC_FRAME = FRAME_SAMPLES;
export const CAPTURE = Object.freeze({ channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true });
export const ENCODER_SETTINGS = Object.freeze({
  codec: 'opus',
  sampleRate: MIC_RATE,
  numberOfChannels: 1,
  bitrate: 32000,
  opus: Object.freeze({ frameDuration: 20000, application: 'voip' }),
});
export const CORE_ENCODER = Object.freeze({ channels: 1, kbps: 32 });
export const APP_GLOBAL = '__NORVO_OS_REMOTE_CONTROL_APP__';

export const MIC_WORDS = Object.freeze({
  cannot: 'This device cannot give its microphone from here.',
  turnedOff: 'Turned off on this device.',
  hidden: 'The page is hidden.',
  notAllowed: 'The microphone was not allowed on this device.',
  failed: "This device's microphone could not be opened.",
  tap: "Tap Microphone to give this device's microphone to the computer.",
});

const noop = () => {};

/** [Query] The page has media capture and audio worklets. */
export function pageCanCapture(scope = globalThis) {
  return typeof scope?.navigator?.mediaDevices?.getUserMedia === 'function' && typeof scope?.AudioWorkletNode === 'function';
}

/** [Query] An app shell captures for the page. */
export function appCanCapture(scope = globalThis) {
  return scope?.[APP_GLOBAL]?.mic === true && typeof shellBridge(scope)?.invoke === 'function';
}

/** [Pure] The words of "mic.stopped" for an opening that failed. */
export function micStoppedWhy(error) {
  if (typeof error === 'string' && error.trim() !== '') return error;
  if (error?.name === 'NotAllowedError') return MIC_WORDS.notAllowed;
  return MIC_WORDS.failed;
}

/** [Query] "webcodecs" when the page encodes Opus itself, else "core". */
export async function opusEncoderKind(scope = globalThis) {
  const Encoder = scope?.AudioEncoder;
  if (typeof Encoder?.isConfigSupported !== 'function' || typeof scope.AudioData !== 'function') return 'core';
  try {
    return (await Encoder.isConfigSupported(ENCODER_SETTINGS))?.supported === true ? 'webcodecs' : 'core';
  } catch {
    // a page that cannot say whether it encodes Opus encodes with the core
    return 'core';
  }
}

function coreEncoder(core, onPacket) {
  const encoder = core.opusEncoder(CORE_ENCODER);
  return {
    encode(frame, position) {
      onPacket(encoder.encode(frame), position);
    },
    close() {
      encoder.close();
    },
  };
}

/**
 * One encoder of 20 ms mono frames: onPacket(packet, position) for each, in
 * order. When the platform's encoder fails, the core's takes over (its module
 * loaded through loadOpus); when that cannot be had either, onFail(error).
 */
export function micEncoder({ kind, core, onPacket, onFail = noop, loadOpus = () => Promise.resolve(), scope = globalThis }) {
  if (kind !== 'webcodecs') return coreEncoder(core, onPacket);
  const positions = [];
  let fallback = null;
  let failed = false;
  let closed = false;
  const encoder = new scope.AudioEncoder({
    output: (chunk) => {
      if (closed || failed) return;
      const packet = new Uint8Array(chunk.byteLength);
      chunk.copyTo(packet);
      onPacket(packet, positions.length > 0 ? positions.shift() : 0);
    },
    error: (error) => {
      if (failed || closed) return;
      failed = true;
      // never silent without a word: the core's encoder, or the reason it stopped
      Promise.resolve()
        .then(() => loadOpus())
        .then(() => {
          if (!closed) fallback = coreEncoder(core, onPacket);
        })
        .catch(() => {
          if (!closed) onFail(error);
        });
    },
  });
  encoder.configure(ENCODER_SETTINGS);
  return {
    encode(frame, position) {
      if (fallback) return fallback.encode(frame, position);
      if (failed || closed) return undefined; // the core's encoder is on its way: this frame is lost
      positions.push(position);
      const data = new scope.AudioData({
        format: 'f32-planar',
        sampleRate: MIC_RATE,
        numberOfFrames: frame.length,
        numberOfChannels: 1,
        timestamp: Math.round((position * 1_000_000) / MIC_RATE),
        data: frame,
      });
      try {
        encoder.encode(data);
      } catch (e) {
        positions.pop();
        throw e;
      } finally {
        data.close();
      }
      return undefined;
    },
    close() {
      closed = true;
      if (encoder.state !== 'closed') encoder.close();
      fallback?.close();
    },
  };
}

// Each frame at the running position; a frame the encoder refuses is lost, the computer conceals it.
function framesTo(encoder) {
  let position = 0;
  return (frame) => {
    const at = position;
    position += MIC_FRAME;
    bestEffort('microphone: a frame lost', () => encoder.encode(frame, at));
  };
}

/**
 * The page's own capture on the audio context, through the "mic-frames"
 * worklet at `worklet` (its module's address). onStop(error) hears a capture
 * that stopped by itself (the device went away, the encoder gave up).
 */
export async function openPageMic({ context, core, encoder, onPacket, onStop = noop, loadOpus, scope = globalThis, worklet }) {
  const stream = await scope.navigator.mediaDevices.getUserMedia({ audio: { ...CAPTURE } });
  const tracks = stream.getTracks();
  let closed = false;
  let source = null;
  let node = null;
  let enc = null;
  const stopTracks = () => {
    // a throw means stopped already
    for (const track of tracks) bestEffort('microphone: track stop', () => track.stop());
  };
  const teardown = () => {
    closed = true;
    // a disconnect throws when not connected
    bestEffort('microphone: source disconnect', () => source?.disconnect());
    if (node) {
      node.port.onmessage = null;
      node.port.postMessage({ t: 'stop' });
      bestEffort('microphone: worklet disconnect', () => node.disconnect());
    }
    bestEffort('microphone: encoder close', () => enc?.close());
    stopTracks();
  };
  const stoppedBy = (error) => {
    if (closed) return;
    teardown();
    onStop(error);
  };
  try {
    await context.audioWorklet.addModule(worklet);
    source = context.createMediaStreamSource(stream);
    node = new scope.AudioWorkletNode(context, 'mic-frames', { numberOfInputs: 1, numberOfOutputs: 0, channelCount: 1 });
    enc = micEncoder({ kind: encoder, core, onPacket, onFail: stoppedBy, loadOpus, scope });
    const take = framesTo(enc);
    node.port.onmessage = (e) => {
      if (!closed && e.data instanceof Float32Array) take(e.data);
    };
    source.connect(node);
  } catch (e) {
    teardown();
    throw e;
  }
  for (const track of tracks) {
    track.addEventListener('ended', () => stoppedBy(new Error('the microphone went away')));
  }
  return { close: () => closed || teardown() };
}

const bytesOf = (v) => {
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  if (Array.isArray(v)) return Uint8Array.from(v);
  return new Uint8Array(0);
};

/** The app shell's capture: blocks of 48 kHz mono float samples on a shell message channel. */
export async function openAppMic({ core, encoder, onPacket, onStop = noop, loadOpus, scope = globalThis }) {
  const bridge = shellBridge(scope);
  const framer = new Framer(MIC_FRAME);
  const blocks = new bridge.Channel();
  let closed = false;
  const stop = () => {
    if (closed) return;
    closed = true;
    blocks.onmessage = null;
    Promise.resolve()
      .then(() => bridge.invoke('mic_stop', {}))
      .catch(traceAs('microphone: mic_stop refused'));
    // inside the step: a failure while the encoder is made stops before enc is set
    bestEffort('microphone: encoder close', () => enc.close());
  };
  const enc = micEncoder({
    kind: encoder,
    core,
    onPacket,
    onFail: (error) => {
      if (closed) return;
      stop();
      onStop(error);
    },
    loadOpus,
    scope,
  });
  const take = framesTo(enc);
  blocks.onmessage = (m) => {
    if (closed) return;
    const bytes = bytesOf(m);
    const samples = new Float32Array(Math.floor(bytes.byteLength / 4));
    new Uint8Array(samples.buffer).set(bytes.subarray(0, samples.length * 4));
    framer.push(samples, take);
  };
  try {
    await bridge.invoke('mic_start', { blocks });
  } catch (e) {
    closed = true;
    blocks.onmessage = null;
    enc.close();
    throw e;
  }
  return { close: stop };
}
