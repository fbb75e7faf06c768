// Test doubles for the page's timers, WebSocket and rendezvous sealer, and the
// text helpers every test shares.
import { b64url } from '../core/core.js';

const encoder = new TextEncoder();
const decoder = new TextDecoder();
/** Text as its UTF-8 bytes, and bytes as text. */
export const utf8 = (s) => encoder.encode(s);
export const text = (bytes) => decoder.decode(bytes);

/** Timers on a clock that moves only when told: advance(ms) fires what falls due, in time order. */
export class FakeClock {
  now = 0;
  #next = 1;
  #due = new Map(); // id -> { at, fn, every }

  get pending() {
    return this.#due.size;
  }

  /** The clock's time and timers, in the shape of the page's own (pageTimers). */
  timers() {
    return {
      now: () => this.now,
      setTimeout: (fn, ms) => this.#add(fn, ms, 0),
      clearTimeout: (id) => void this.#due.delete(id),
      setInterval: (fn, ms) => this.#add(fn, ms, Math.max(1, ms)),
      clearInterval: (id) => void this.#due.delete(id),
    };
  }

  #add(fn, ms, every) {
    const id = this.#next++;
    this.#due.set(id, { at: this.now + Math.max(0, ms), fn, every });
    return id;
  }

  advance(ms) {
    const end = this.now + ms;
    for (;;) {
      let id = null;
      let first = null;
      for (const [k, t] of this.#due) if (t.at <= end && (first === null || t.at < first.at)) [id, first] = [k, t];
      if (first === null) break;
      this.now = first.at;
      if (first.every) first.at += first.every;
      else this.#due.delete(id);
      first.fn();
    }
    this.now = end;
  }
}

/**
 * A WebSocket whose events the test drives: open(), text(s), binary(bytes),
 * error(), closed(code, reason). Every socket made is kept in FakeWebSocket.made.
 */
export class FakeWebSocket {
  static made = [];
  static refuse = null; // an error to throw from the constructor

  readyState = 0;
  binaryType = 'blob';
  sent = [];
  closeCalls = [];
  #listeners = new Map();

  constructor(url) {
    if (FakeWebSocket.refuse) throw FakeWebSocket.refuse;
    this.url = url;
    FakeWebSocket.made.push(this);
  }

  static reset() {
    FakeWebSocket.made = [];
    FakeWebSocket.refuse = null;
  }

  static get last() {
    return FakeWebSocket.made.at(-1);
  }

  addEventListener(type, fn) {
    if (!this.#listeners.has(type)) this.#listeners.set(type, []);
    this.#listeners.get(type).push(fn);
  }

  #emit(type, event) {
    for (const fn of this.#listeners.get(type) ?? []) fn(event);
  }

  send(data) {
    if (this.readyState === 0) throw new Error('InvalidStateError');
    this.sent.push(data);
  }

  close(code, reason) {
    this.closeCalls.push([code, reason]);
    if (this.readyState < 2) this.readyState = 2;
  }

  // driven by the test
  open() {
    this.readyState = 1;
    this.#emit('open', {});
  }
  text(data) {
    this.#emit('message', { data });
  }
  json(message) {
    this.text(JSON.stringify(message));
  }
  binary(bytes) {
    const b = typeof bytes === 'string' ? encoder.encode(bytes) : bytes;
    this.#emit('message', { data: b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength) });
  }
  binaryJson(message) {
    this.binary(JSON.stringify(message));
  }
  error() {
    this.#emit('error', {});
  }
  closed(code, reason = '') {
    this.readyState = 3;
    this.#emit('close', code === undefined ? { reason } : { code, reason });
  }

  /** The sent frames as JSON; binary frames are decoded, "ping" stays text. */
  sentJson() {
    return this.sent.map((d) => {
      const text = typeof d === 'string' ? d : decoder.decode(d);
      try {
        return JSON.parse(text);
      } catch {
        return text;
      }
    });
  }
}

// A sealer that seals nothing: a sealed field is the message's JSON in base64url,
// with a marker so that a blob of anyone else "does not open".
const MARK = 'sealed:';
export const sealed = (message) => b64url.encode(encoder.encode(MARK + JSON.stringify(message)));
export const sealedText = (text) => b64url.encode(encoder.encode(MARK + text));
export function openSealed(text) {
  const plain = decoder.decode(b64url.decode(text));
  if (!plain.startsWith(MARK)) throw new Error('decrypt');
  return JSON.parse(plain.slice(MARK.length));
}
export const KNOCK = new Uint8Array(49).fill(7);

/** A stand-in for the core's Rendezvous handle. */
export function fakeRv({ knock = () => KNOCK } = {}) {
  return { knock, sealJson: sealed, openJson: openSealed };
}
