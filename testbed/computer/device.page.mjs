// A minimal scripted device for the test computer's tests, on the page's own
// modules: the core bridge, the rendezvous client and the browser carrier. It
// pairs or dials, keeps its host blob in page memory, and records what the
// computer sends: controls, reassembled video units, sound packets and the end.
import { loadCore, CHANNELS, KIND, b64url } from '../../source/norvo-os-remote-control/core/core.js';
import { openRendezvous } from '../../source/norvo-os-remote-control/rendezvous.js';
import { createBrowserPeer } from '../../source/norvo-os-remote-control/carrier-browser.js';

// what: text, or a function giving it when the time is up
const within = (promise, ms, what) =>
  Promise.race([
    promise,
    new Promise((_, reject) => setTimeout(() => reject(new Error(`no ${typeof what === 'function' ? what() : what} within ${ms} ms`)), ms)),
  ]);
const decoder = new TextDecoder();

const state = { core: null, blob: null, info: null, conn: null };

async function core() {
  state.core ??= await loadCore(new URL('../../source/norvo-os-remote-control/core/corvane.wasm', import.meta.url));
  return state.core;
}

// Signalling and the peer up to five open channels, then the first ctl message.
async function connect({ origin, roomId, deviceId, rv, first }) {
  state.waiting = [];
  const onWaiting = (word) => state.waiting.push(word);
  const signal = await within(openRendezvous({ origin, roomId, deviceId, rv, timeoutMs: 10000, onWaiting }), 12000, 'admission');
  const peer = createBrowserPeer({ iceServers: signal.iceServers });
  const opened = new Promise((resolve) => (peer.onOpen = resolve));
  let answered = false;
  const held = [];
  let rendezvousEnd = null;
  const ended = new Promise((resolve) => (rendezvousEnd = resolve));
  signal.onMessage(async (m) => {
    if (m.t === 'answer' && !answered && typeof m.sdp === 'string') {
      await peer.acceptAnswer(m.sdp);
      answered = true;
      for (const c of held.splice(0)) await peer.addCandidate(c);
    } else if (m.t === 'cand' && typeof m.c === 'string') {
      const c = { candidate: m.c, mid: typeof m.mid === 'string' ? m.mid : null };
      if (answered) await peer.addCandidate(c);
      else held.push(c);
    } else if (m.t === 'closed' && !answered) rendezvousEnd(m.code);
  });
  peer.onCandidate = (c) => signal.send(c ? { t: 'cand', c: c.candidate, mid: c.mid } : { t: 'cand-end' });
  signal.send({ t: 'offer', sdp: await peer.createOffer() });
  const closedEarly = ended.then((code) => Promise.reject(new Error(`rendezvous closed: ${code}`)));
  await within(Promise.race([opened, closedEarly]), 10000, 'five open channels');
  const early = [];
  let replied;
  const reply = new Promise((resolve) => (replied = resolve));
  let gotReply = false;
  peer.onMessage = (channel, bytes) => {
    if (!gotReply) {
      if (channel === CHANNELS.ctl) {
        gotReply = true;
        replied(bytes);
      }
    } else early.push([channel, bytes]);
  };
  peer.send(CHANNELS.ctl, first);
  return { signal, peer, reply: within(reply, 10000, 'handshake reply'), early };
}

/** Pairs with a link: answers {offer, info}; the blob is kept for later sessions. */
export async function pair({ args }) {
  const c = await core();
  const info = c.linkInfo(args.link);
  const pairing = c.pairStart(args.link, { name: args.name ?? 'Test device', platform: 'web-linux', appVersion: '1.0' });
  const origin = info.rendezvous ?? args.origin;
  const { signal, peer, reply, early } = await connect({ origin, roomId: info.roomId, rv: pairing.rendezvous, first: pairing.pair1 });
  const offer = pairing.answer(await reply);
  const { pair3, host, records } = pairing.confirm();
  peer.send(CHANNELS.ctl, pair3);
  signal.close();
  pairing.rendezvous.free();
  state.blob = host;
  state.info = c.hostInfo(host);
  start(c, peer, records, early);
  return { offer, info: state.info };
}

/** A session with the kept computer: answers the welcome (without its handles) and the host info. */
export async function session({ args }) {
  const c = await core();
  const s = c.sessionStart(state.blob);
  const info = c.hostInfo(state.blob);
  const origin = info.origins[0] ?? args.origin;
  let connected;
  try {
    connected = await connect({ origin: args.origin ?? origin, roomId: info.roomId, deviceId: info.deviceId, rv: s.rendezvous, first: s.hello });
  } finally {
    s.rendezvous.free();
  }
  const { signal, peer, reply, early } = connected;
  const welcome = s.welcome(await reply);
  signal.close();
  const before = state.info;
  if (welcome.host) {
    state.blob = welcome.host;
    state.info = c.hostInfo(welcome.host);
  }
  start(c, peer, welcome.records, early);
  return {
    hostName: welcome.hostName,
    scope: welcome.scope,
    appearance: welcome.appearance,
    newBlob: welcome.host !== null,
    waiting: state.waiting,
    before,
    info: state.info,
  };
}

/** Tries to dial and answers how it failed (the rendezvous's code), or "connected". */
export async function sessionFails({ args }) {
  try {
    await session({ args });
    return 'connected';
  } catch (e) {
    return e.code ?? String(e.message);
  }
}

export async function pairFails({ args }) {
  try {
    await pair({ args });
    return 'connected';
  } catch (e) {
    return e.code ?? String(e.message);
  }
}

// The live session: every record opened in sequence; video through the reassembler.
function start(c, peer, records, early) {
  const conn = {
    peer,
    records,
    reassembler: c.reassembler({ repair: true }),
    controls: [],
    units: [],
    audio: [],
    lostCalls: 0,
    keyframesSent: 0,
    losses: 0,
    code: null,
    waiters: new Set(),
    startedAt: 0,
  };
  state.conn = conn;
  const finish = (code) => {
    if (conn.code !== null) return;
    conn.code = code;
    setTimeout(() => peer.close(), 50);
    wake();
  };
  const wake = () => {
    for (const w of [...conn.waiters]) w();
  };
  const send = (channel, kind, payload) => {
    if (conn.code !== null) return false;
    try {
      peer.send(channel, records.seal(channel, kind, payload));
      return true;
    } catch {
      finish('lost');
      return false;
    }
  };
  conn.send = send;
  conn.control = (m) => send(CHANNELS.ctl, KIND.control, JSON.stringify(m));
  conn.finish = finish;
  let lastOut = performance.now();
  let lastAsk = 0;
  const askKey = (now) => {
    lastAsk = now;
    conn.keyframesSent++;
    conn.control({ t: 'keyframe' });
  };
  const video = (first) => {
    const now = performance.now();
    try {
      let au = first();
      while (au) {
        conn.units.push({ id: au.auId, key: au.key, timestampUs: au.timestampUs, data: au.data });
        lastOut = now;
        au = conn.reassembler.next(now);
      }
    } catch {
      conn.lostCalls++;
      askKey(now);
    }
    // a key unit that was itself lost leaves nothing to decode: ask again, as a decoder would
    if (now - lastOut > 1000 && now - lastAsk > 1000) askKey(now);
    const report = conn.reassembler.loss();
    if (report) {
      conn.losses++;
      conn.control({ t: 'video.loss', ...report });
    }
    const wait = conn.reassembler.waitMs(now);
    if (wait > 0) setTimeout(() => conn.code === null && video(() => conn.reassembler.next(performance.now())), wait);
    wake();
  };
  const receive = (channel, bytes) => {
    if (conn.code !== null) return;
    let opened;
    try {
      opened = records.open(channel, bytes);
    } catch (e) {
      finish(e.code ?? 'lost');
      return;
    }
    const { kind, payload } = opened;
    if (kind === KIND.control) {
      let m;
      try {
        m = JSON.parse(decoder.decode(payload));
      } catch {
        return;
      }
      if (m.t === 'revoked') return finish('revoked');
      if (m.t === 'bye') return finish(typeof m.reason === 'string' ? m.reason : 'lost');
      if (m.t === 'video.started') conn.startedAt = conn.units.length;
      conn.controls.push(m);
      wake();
    } else if (kind === KIND.video) {
      video(() => conn.reassembler.push(payload, performance.now()));
    } else if (kind === KIND.audio) {
      try {
        const { stream, position, packet } = c.audioPacket(payload);
        conn.audio.push({ stream, position, bytes: packet.length });
        wake();
      } catch {
        // silence in its place
      }
    }
  };
  peer.onMessage = receive;
  peer.onState = (s) => {
    if (s === 'failed' || s === 'closed') finish('lost');
  };
  for (const [channel, bytes] of early) receive(channel, bytes);
}

const conn = () => {
  if (!state.conn) throw new Error('no session');
  return state.conn;
};

/** Waits until cond(summary) holds (a function's source text), or the time is up; answers the summary. */
export async function waitFor({ args }) {
  const c = conn();
  const cond = new Function('s', `return (${args.until});`);
  await within(
    new Promise((resolve) => {
      const check = () => {
        if (cond(summary())) {
          c.waiters.delete(check);
          resolve();
        }
      };
      c.waiters.add(check);
      check();
    }),
    args.timeout ?? 10000,
    () => `state where ${args.until} (now ${JSON.stringify(summary())})`,
  );
  return summary();
}

export function summary() {
  const c = conn();
  const ids = c.units.map((u) => u.id);
  const consecutive = ids.every((id, i) => i === 0 || id === ((ids[i - 1] + 1) >>> 0));
  return {
    code: c.code,
    controls: c.controls.map((m) => m.t),
    started: c.controls.filter((m) => m.t === 'video.started'),
    audioStarted: c.controls.filter((m) => m.t === 'audio.started'),
    clocks: c.controls.filter((m) => m.t === 'audio.clock').length,
    units: c.units.length,
    keys: c.units.filter((u) => u.key).length,
    firstKey: c.units[0]?.key ?? null,
    // the first key unit of the stream that the latest video.started announced
    streamKey: c.units.findIndex((u, i) => i >= c.startedAt && u.key),
    consecutive,
    lostCalls: c.lostCalls,
    losses: c.losses,
    audio: c.audio.length,
    audioStreams: [...new Set(c.audio.map((a) => a.stream))],
    audioSteps: c.audio.slice(1).map((a, i) => a.position - c.audio[i].position).filter((d, i, all) => all.indexOf(d) === i),
    last: c.controls.at(-1) ?? null,
  };
}

/** Sends one control message. */
export function control({ args }) {
  return conn().control(args.message);
}

/** Sends an input batch: text typed, a key press and release, a button press at a point. */
export function input({ args }) {
  const c = conn();
  const batch = state.core.input();
  if (args.text) batch.text(args.text);
  for (const key of args.keys ?? []) {
    const sym = state.core.keysym(key);
    batch.key(sym, true, key);
    batch.key(sym, false, key);
  }
  if (args.click) {
    batch.button(1, true, args.click.x, args.click.y);
    batch.button(1, false, args.click.x, args.click.y);
  }
  return c.send(CHANNELS.in, KIND.input, batch.finish());
}

/** Announces a microphone stream and sends a few packets of it on mv. */
export function mic({ args }) {
  const c = conn();
  c.control({ t: 'mic.started', codec: 'opus', rate: 48000, channels: 1, frameMs: 20, stream: args.stream });
  for (let i = 0; i < 3; i++) c.send(CHANNELS.mv, KIND.audio, state.core.audioPayload(args.stream, i * 960, new Uint8Array([0xf8, 0xff, 0xfe])));
  return true;
}

export function move({ args }) {
  return conn().send(CHANNELS.mv, KIND.move, state.core.move(args.x, args.y));
}

/** Sends files whose bytes are made here from a seed; answers their SHA-256 digests. */
export async function sendFiles({ args }) {
  const c = conn();
  const files = args.files.map((f, i) => {
    const bytes = new Uint8Array(f.size);
    for (let j = 0; j < bytes.length; j++) bytes[j] = (j * 31 + i * 7 + 3) & 255;
    return { file: args.firstFileId + i, name: f.name, size: f.size, bytes };
  });
  c.control({ t: 'files.begin', id: args.id, files: files.map(({ file, name, size }) => ({ file, name, size })), target: args.target, x: 0, y: 0 });
  for (const f of files) {
    for (let off = 0; off < f.size; off += 16347) {
      c.send(CHANNELS.file, KIND.file, state.core.fileChunk(f.file, off, f.bytes.subarray(off, off + 16347)));
    }
  }
  const digests = [];
  for (const f of files) {
    const d = new Uint8Array(await crypto.subtle.digest('SHA-256', f.bytes));
    digests.push(Array.from(d, (b) => b.toString(16).padStart(2, '0')).join(''));
  }
  return digests;
}

/** Decodes the units received so far with the platform's decoder (VP8, AV1) or as pictures (JPEG). */
export async function decode({ args }) {
  const c = conn();
  const codec = args.codec;
  if (codec === 'jpeg') {
    let n = 0;
    for (const u of c.units.slice(args.from ?? 0).slice(0, 5)) {
      const bmp = await createImageBitmap(new Blob([u.data], { type: 'image/jpeg' }));
      if (bmp.width > 0) n++;
      bmp.close();
    }
    return n;
  }
  let frames = 0;
  let size = null;
  let error = null;
  const dec = new VideoDecoder({
    output: (f) => {
      frames++;
      size = [f.codedWidth, f.codedHeight];
      f.close();
    },
    error: (e) => (error = String(e?.message ?? e)),
  });
  dec.configure({ codec: codec === 'av1' ? 'av01.0.08M.08' : 'vp8', optimizeForLatency: true });
  const first = c.units.findIndex((u, i) => i >= (args.from ?? 0) && u.key);
  if (first < 0) return { frames: 0, units: 0, size: null };
  const units = c.units.slice(first, first + 10);
  for (const u of units) dec.decode(new EncodedVideoChunk({ type: u.key ? 'key' : 'delta', timestamp: u.timestampUs, data: u.data }));
  await dec.flush().catch((e) => (error ??= String(e?.message ?? e)));
  if (dec.state !== 'closed') dec.close();
  return { frames, units: units.length, size, error };
}

/** The first unit's leading bytes (an H.264 key unit starts with an Annex B start code). */
export function firstBytes({ args }) {
  return Array.from(conn().units[args.from ?? 0]?.data.subarray(0, 4) ?? []);
}

/** Ends the session from this side with a bye. */
export function bye({ args }) {
  const c = conn();
  c.control({ t: 'bye', reason: args.reason ?? 'user' });
  c.finish(args.reason ?? 'user');
  return true;
}

export function blobInfo() {
  return { info: state.info, blob: state.blob ? b64url.encode(state.blob) : null };
}
