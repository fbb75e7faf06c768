// Test doubles for a session: a clock with timers, a peer whose far side the
// test drives, record keys of both directions, and a scriptable reassembler.
// Each double counts what it was given back (frees, closes) so that a test can
// show that nothing of a session outlives it.
import { WireError, CHANNELS, KIND } from '../core/core.js';
import { FakeClock, utf8, text } from './fakes.mjs';

export { FakeClock, utf8, text };

/** A clock and its timers for a session: now(), setTimeout, clearTimeout (and intervals for the rendezvous). */
export function sessionTimers(clock = new FakeClock()) {
  return { clock, timers: clock.timers() };
}

let nextHandle = 1;

/** A stand-in for a core handle: free() once, counted. */
export class FakeHandle {
  handle = nextHandle++;
  frees = 0;
  free() {
    if (this.handle !== 0) this.frees++;
    this.handle = 0;
  }
  get freed() {
    return this.handle === 0;
  }
}

const TAG = 16;
const HEAD = 9;

/**
 * Record keys of one direction ('d' device to computer, 'c' the other way):
 * kind, sequence, payload and a tag that names the direction. Opening checks the
 * tag ("bad_mac"), the sequence ("replay" or "order") and, on mv, a window.
 */
export class FakeRecords extends FakeHandle {
  #sendSeq = new Map();
  #recvSeq = new Map();
  #mvSeen = new Set();
  constructor(sendDir = 'd') {
    super();
    this.sendDir = sendDir;
    this.recvDir = sendDir === 'd' ? 'c' : 'd';
  }

  seal(channel, kind, payload) {
    if (this.handle === 0) throw new WireError('order');
    const body = typeof payload === 'string' ? utf8(payload) : payload;
    if (body.length > 16359) throw new WireError('too_large');
    const seq = this.#sendSeq.get(channel) ?? 0;
    this.#sendSeq.set(channel, seq + 1);
    const out = new Uint8Array(HEAD + body.length + TAG);
    out[0] = kind;
    new DataView(out.buffer).setBigUint64(1, BigInt(seq));
    out.set(body, HEAD);
    out.fill(this.sendDir.charCodeAt(0) ^ channel, HEAD + body.length);
    return out;
  }

  sealControl(message) {
    return this.seal(CHANNELS.ctl, KIND.control, JSON.stringify(message));
  }

  open(channel, record) {
    if (this.handle === 0) throw new WireError('order');
    if (record.length < HEAD + TAG) throw new WireError('malformed');
    const tagByte = this.recvDir.charCodeAt(0) ^ channel;
    for (let i = record.length - TAG; i < record.length; i++) if (record[i] !== tagByte) throw new WireError('bad_mac');
    const seq = Number(new DataView(record.buffer, record.byteOffset).getBigUint64(1));
    const payload = record.slice(HEAD, record.length - TAG);
    if (channel === CHANNELS.mv) {
      if (this.#mvSeen.has(seq)) return { kind: 0, payload: new Uint8Array(0) };
      this.#mvSeen.add(seq);
    } else {
      const want = this.#recvSeq.get(channel) ?? 0;
      if (seq < want) throw new WireError('replay');
      if (seq > want) throw new WireError('order');
      this.#recvSeq.set(channel, want + 1);
    }
    return { kind: record[0], payload };
  }
}

/**
 * A reassembler whose answers the test scripts. A vid payload is the JSON of
 * {au, ts (µs), key} (a unit complete now), {held: true} (nothing yet) or
 * {lost: true} (a unit given up). ready is what next() hands out, wait and
 * repair what waitMs and repairMs answer, report the next due loss report.
 */
export class FakeReassembler extends FakeHandle {
  ready = [];
  wait = 0;
  repair = 0;
  report = null;
  calls = [];
  constructor(repair) {
    super();
    this.repairChoice = repair;
  }
  static unit(au, ts, key = false) {
    return { auId: au, key, timestampUs: ts, data: utf8(`unit ${au}`) };
  }
  push(payload, now) {
    this.calls.push(['push', now]);
    const cmd = JSON.parse(text(payload));
    if (cmd.lost) throw new WireError('lost');
    if (cmd.trap) throw new WebAssembly.RuntimeError('unreachable');
    if (cmd.held) return null;
    return FakeReassembler.unit(cmd.au, cmd.ts, cmd.key === true);
  }
  next(now) {
    this.calls.push(['next', now]);
    const u = this.ready.shift();
    if (u === 'lost') throw new WireError('lost');
    if (u === 'trap') throw new WebAssembly.RuntimeError('unreachable');
    return u ?? null;
  }
  waitMs() {
    return this.wait;
  }
  repairMs() {
    return this.repair;
  }
  loss() {
    const r = this.report;
    this.report = null;
    return r;
  }
}

/**
 * A core for a connection: the real core's payload methods when given one, a
 * scriptable reassembler, and the handles it made, to check they were freed.
 */
export function connectionCore(real = null) {
  const made = [];
  return {
    made,
    reassemblers: [],
    reassembler({ repair } = {}) {
      const r = new FakeReassembler(repair);
      this.reassemblers.push(r);
      made.push(r);
      return r;
    },
    move: (x, y) => (real ? real.move(x, y) : utf8(`move ${x} ${y}`)),
    audioPacket(payload) {
      if (real) return real.audioPacket(payload);
      const t = text(payload);
      if (!t.startsWith('audio ')) throw new WireError('malformed');
      const [, stream, position] = t.split(' ');
      return { stream: Number(stream), position: Number(position), packet: payload.subarray(6) };
    },
  };
}

/**
 * A peer whose far side the test drives. sent holds [channel, bytes] that the
 * device sent; refuse makes send throw (a closed channel) for the channels in it.
 */
export class FakePeer {
  sent = [];
  refuse = new Set();
  closes = 0;
  offers = 0;
  answers = [];
  candidates = [];
  bufferedBytes = new Map();
  pathWord = 'direct';
  failAnswer = null;
  failCandidate = null;
  onCandidate = () => {};
  onOpen = () => {};
  onMessage = () => {};
  onState = () => {};
  onDrain = () => {};
  constructor(options = {}) {
    this.options = options;
  }

  async createOffer() {
    this.offers++;
    return 'v=0 offer';
  }
  async acceptAnswer(sdp) {
    if (this.failAnswer) throw this.failAnswer;
    this.answers.push(sdp);
  }
  async addCandidate(c) {
    if (this.failCandidate) throw this.failCandidate;
    this.candidates.push(c);
  }
  send(channel, bytes) {
    if (this.closes > 0 || this.refuse.has(channel)) throw new Error('channel_closed');
    this.sent.push([channel, bytes]);
  }
  buffered(channel) {
    return this.bufferedBytes.get(channel) ?? 0;
  }
  async path() {
    return this.pathWord;
  }
  close() {
    this.closes++;
  }

  // driven by the test
  deliver(channel, bytes) {
    this.onMessage(channel, bytes);
  }
  state(word) {
    this.onState(word);
  }
}

/** The computer's side of a live session: seals records towards the device and reads what the device sent. */
export class FakeComputer {
  #got = [];
  #upTo = 0;
  constructor(peer) {
    this.peer = peer;
    this.records = new FakeRecords('c');
    this.reader = new FakeRecords('c'); // opens the device's records ('d')
    this.reader.recvDir = 'd';
  }
  record(channel, kind, payload) {
    return this.records.seal(channel, kind, payload);
  }
  send(channel, kind, payload) {
    this.peer.deliver(channel, this.record(channel, kind, payload));
  }
  control(message) {
    this.send(CHANNELS.ctl, KIND.control, JSON.stringify(message));
  }
  video(cmd) {
    this.send(CHANNELS.vid, KIND.video, JSON.stringify(cmd));
  }
  /** What the device sent, opened: [channel, kind, payload]. */
  received() {
    // each record opens once: the reader keeps its sequence state
    for (; this.#upTo < this.peer.sent.length; this.#upTo++) {
      const [channel, bytes] = this.peer.sent[this.#upTo];
      const { kind, payload } = this.reader.open(channel, bytes);
      this.#got.push([channel, kind, payload]);
    }
    return [...this.#got];
  }
  /** The control messages the device sent. */
  controls() {
    return this.received()
      .filter(([channel, kind]) => channel === CHANNELS.ctl && kind === KIND.control)
      .map(([, , p]) => JSON.parse(text(p)));
  }
}
