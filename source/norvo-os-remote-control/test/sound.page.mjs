// Sound and microphone in Chromium against the test computer: the page's own
// player and microphone on a live session of session.page.mjs. The picture is
// a small stand-in for the video sink: JPEG units drawn at the next frame,
// with the sink's shown offset (drawn time less capture time). A tap worklet
// records what reaches the output.
import { live, listen } from './session.page.mjs';
import { AudioPlayer, audioContext, opusDecoderKind, PRESENT_MS } from '../audio.js';
import { Microphone, opusEncoderKind } from '../mic.js';
import { dominantHz, tonePower, TONES_HZ } from '../../../testbed/computer/sound-side.js';

const OPUS = new URL('../core/corvane_opus.wasm', import.meta.url);
const TAP = new URL('./sound-tap-worklet.js', import.meta.url);

const t = {
  ctx: null,
  tap: null,
  tapped: [[], []], // samples per channel after `tapFrom`
  tapFrom: Infinity,
  player: null,
  picture: { shownOffsetMs: null, drawn: 0 },
  frames: [], // {position, perf, arrival, clock, shown}
  arrivals: new Map(), // position -> arrival time
  clockPoint: null,
  mic: null,
  toasts: [],
};

// The stand-in sink: each unit decoded and drawn in the next frame.
function showUnit(au) {
  createImageBitmap(new Blob([au.data], { type: 'image/jpeg' }))
    .then((bitmap) =>
      requestAnimationFrame(() => {
        t.picture.shownOffsetMs = performance.now() - au.timestampUs / 1000;
        t.picture.drawn++;
        bitmap.close();
      }),
    )
    .catch(() => {});
}

function route(e) {
  if (e.t === 'video') showUnit(e.au);
  else if (e.t === 'audio') {
    t.arrivals.set(e.packet.position, { perf: performance.now(), audio: t.real?.currentTime ?? 0 });
    t.player?.push(e.packet);
  } else if (e.t === 'control') {
    const m = e.message;
    if (m.t === 'audio.started') t.player?.start(m);
    else if (m.t === 'audio.clock') {
      t.clockPoint = { position: m.position, captureMs: m.captureUs / 1000 };
      t.player?.clock(m);
    } else if (m.t === 'audio.stopped') t.player?.stop();
    else if (m.t === 'mic.wanted') t.mic?.wanted();
    else if (m.t === 'mic.unwanted') t.mic?.unwanted();
  }
}

async function context() {
  if (t.ctx) return t.ctx;
  const ctx = audioContext();
  await ctx.resume();
  await ctx.audioWorklet.addModule(TAP);
  const node = new AudioWorkletNode(ctx, 'sound-tap', { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [2] });
  node.port.onmessage = (m) => {
    if (m.data.at < t.tapFrom) return;
    for (const block of m.data.blocks) for (let c = 0; c < 2; c++) if (block[c]) t.tapped[c].push(block[c]);
  };
  node.connect(ctx.destination);
  // the player's output goes through the tap on its way out
  t.tap = node;
  t.real = ctx;
  t.ctx = new Proxy(ctx, {
    get: (target, key) => {
      if (key === 'destination') return node;
      const v = target[key];
      return typeof v === 'function' ? v.bind(target) : v;
    },
  });
  return t.ctx;
}

/** Which decoder and encoder kinds this browser has. */
export async function kinds() {
  return { decoder: await opusDecoderKind(), encoder: await opusEncoderKind() };
}

/** Starts listening with a fresh player of the decoder kind, and asks for the picture. */
export async function listenWith({ kind }) {
  const { core, conn } = live();
  const ctx = await context();
  listen(route);
  t.player?.close();
  t.frames = [];
  t.tapped = [[], []];
  const player = new AudioPlayer({
    context: ctx,
    core,
    kind,
    loadOpus: () => core.loadOpus(OPUS),
    pictureClock: t.picture,
    holdClock: () => conn.holdMs,
  });
  const play = player.play.bind(player);
  // each scheduled frame, on the page clock, beside its picture's offset at that moment
  player.play = (planes, position) => {
    const start = play(planes, position);
    if (start !== null) {
      const stamp = t.ctx.getOutputTimestamp();
      t.frames.push({
        position,
        start,
        perf: stamp.performanceTime + (start - stamp.contextTime) * 1000,
        arrival: t.arrivals.get(position) ?? null,
        clock: t.clockPoint,
        shown: t.picture.shownOffsetMs,
      });
    }
    return start;
  };
  t.player = player;
  t.tapFrom = ctx.currentTime + 1; // the first second settles
  conn.control({ t: 'unlisten' });
  conn.control({ t: 'listen' });
  conn.control({ t: 'view', codecs: ['jpeg'], kbps: 1500, fps: 30, maxWidth: 320, maxHeight: 180, limits: { fps: 'auto', size: 'auto' }, prefer: 'auto', cursor: true, fec: true });
  return { state: ctx.state, rate: ctx.sampleRate };
}

const quantile = (xs, q) => {
  if (xs.length === 0) return null;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

/** What was played: each channel's tone, the counters, and the sound's offset from its pictures. */
export function soundReport({ settleMs = 1500 } = {}) {
  const p = t.player;
  const level = p.level; // before the long measurement below, which starves the meter's reads
  const channels = t.tapped.map((blocks) => {
    const n = blocks.reduce((a, b) => a + b.length, 0);
    const all = new Float32Array(Math.min(n, 32768));
    let at = 0;
    for (const b of blocks) {
      if (at >= all.length) break;
      all.set(b.subarray(0, all.length - at), at);
      at += b.length;
    }
    const rate = t.ctx.sampleRate;
    return { samples: n, ...dominantHz(all, rate), tones: TONES_HZ.map((hz) => tonePower(all, hz, rate)) };
  });
  const first = t.frames[0]?.perf ?? 0;
  const synced = t.frames.filter((f) => f.clock && f.shown !== null && f.perf > first + settleMs);
  // above 0: the sound plays after its picture shows
  const offsets = synced.map((f) => f.perf - (f.clock.captureMs + ((f.position - f.clock.position) * 1000) / 48000 + f.shown + PRESENT_MS));
  const settled = t.frames.filter((f) => f.arrival !== null && f.perf > first + settleMs);
  // on the audio clock: from the packet's arrival to its frame's start; to the output adds the device's latency
  const latency = settled.map((f) => (f.start - f.arrival.audio) * 1000);
  const toOutput = settled.map((f) => f.perf - f.arrival.perf);
  const abs = offsets.map(Math.abs);
  return {
    channels,
    played: p.played,
    concealed: p.concealed,
    dropped: p.dropped,
    level,
    frames: t.frames.length,
    pictures: t.picture.drawn,
    synced: synced.length,
    offsetP50: quantile(offsets, 0.5),
    offsetP95abs: quantile(abs, 0.95),
    latencyP50: quantile(latency, 0.5),
    latencyP95: quantile(latency, 0.95),
    outputP50: quantile(toOutput, 0.5),
    outputLatencyMs: (t.real.outputLatency ?? 0) * 1000,
  };
}

/** The screen's microphone on this session. */
export async function micSetup() {
  const { core, conn } = live();
  await context();
  // keep each capture, so a test can end its track as an unplugged device would
  const media = navigator.mediaDevices;
  const ask = media.getUserMedia.bind(media);
  t.captures = [];
  media.getUserMedia = (c) => ask(c).then((stream) => (t.captures.push(stream), stream));
  listen(route);
  t.mic = new Microphone({
    connection: conn,
    core,
    audioContext: () => t.real, // the platform's nodes take only the context itself
    opusReady: () => core.loadOpus(OPUS),
    toast: (text) => t.toasts.push(text),
    onButton: (b) => (t.button = b),
    encoderKind: async () => t.encoder ?? opusEncoderKind(),
  });
  return { encoder: await opusEncoderKind() };
}

/** The encoder kind of the next openings (the platform's answer when none). */
export function micEncoderKind({ kind = null }) {
  t.encoder = kind;
  return true;
}

export function micTap() {
  return t.mic.tap().then(() => micState());
}

export function micState() {
  return { stream: t.mic.stream, counter: t.mic.counter, button: t.button ?? null, toasts: [...t.toasts] };
}

/** The last capture's track ends by itself, as when its device is unplugged. */
export function micUnplug() {
  const track = t.captures.at(-1).getAudioTracks()[0];
  track.dispatchEvent(new Event('ended'));
  return micState();
}
