// The device's side of the rendezvous service: one WebSocket per attempt, which
// carries the knock and blobs sealed under the rendezvous key, the admission
// with the ICE servers, and every way the socket fails turned into one failure
// code (with a description for the core's fall-back rule where one applies).
import { b64url } from './core/core.js';
import { isObject, pageTimers, timerSlot, closeQuietly } from './shared/helpers.js';
import { trace } from './shared/trace.js';

// Zones whose one-label names speak the room protocol: the service's tunnels
// zone, its staging zone, and a rig on this machine.
const NAME_ZONES = Object.freeze(['tunnels.norvo-os.net', 'tunnels.norvo-os-staging.net', 'localhost']);

/** The "ping" interval on a computer's own name. */
export const KEEPALIVE_MS = 20000;
/** The limit for admission, from the call on. */
export const ADMISSION_TIMEOUT_MS = 60000;
/**
 * What is held for a listener not yet set: the computer answers only the
 * offer, which goes out after the dial set its listener, so a real one sends
 * nothing before it. Past either bound the socket closes "too_large".
 */
export const HELD_MAX = 256;
export const HELD_MAX_TEXT = 4 * 1024 * 1024;
/**
 * The longest frame, in characters of a text frame or bytes of a binary one:
 * the largest message either side sends (a sealed offer or answer, a sealed
 * ICE list) is a few kilobytes, and the service refuses a device's frame past
 * 64 KiB itself. A longer one is refused "too_large" before it is decoded.
 */
export const FRAME_MAX = 64 * 1024;
/** The most ICE servers an admission may name, and the most addresses one server may list. */
export const ICE_SERVERS_MAX = 16;
export const ICE_URLS_MAX = 16;

/** The service's close codes and the failure code each stands for. */
export const CLOSE_CODES = Object.freeze({
  4400: 'malformed',
  4403: 'refused',
  4404: 'host_offline',
  4408: 'rendezvous_timeout',
  4410: 'host_closed',
  4413: 'too_large',
  4429: 'rate_limited',
});

const FALLBACK_PATH = '/v1/dev/';
const NAME_PATH = '/_qx/join';
const ICE_SCHEMES = Object.freeze(['stun:', 'turn:', 'turns:']);
const WORD = /^[a-z_]{3,32}$/;
const LABEL = /^[a-z0-9-]{1,63}$/;
const OPEN = 1;

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8');

/** A failed rendezvous attempt: its failure code and the description for the fall-back rule, or null. */
export class RendezvousError extends Error {
  constructor(code, failure = null) {
    super(`rendezvous: ${code}`);
    this.code = code;
    this.failure = failure === null ? null : Object.freeze({ ...failure });
  }
}
RendezvousError.prototype.name = 'RendezvousError';

const isWord = (v) => typeof v === 'string' && WORD.test(v);

function parseUrl(text) {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

/** [Pure] Whether an origin is a computer's own name under one of the zones. */
export function isName(origin) {
  const url = parseUrl(origin);
  if (!url) return false;
  const host = url.hostname.toLowerCase();
  for (const zone of NAME_ZONES) {
    if (!host.endsWith('.' + zone)) continue;
    const label = host.slice(0, -zone.length - 1);
    // "rdv…" hosts under a zone are the service's own fallback servers.
    return LABEL.test(label) && !label.startsWith('rdv') && !label.startsWith('-') && !label.endsWith('-');
  }
  return false;
}

/** [Pure] The rendezvous origins at which a computer is reached, in order. */
export function computerOrigins(info, origin) {
  const origins = info?.origins;
  if (Array.isArray(origins) && origins.length > 0) return [...origins];
  const rendezvous = info?.rendezvous;
  if (typeof rendezvous === 'string' && rendezvous !== '') return [rendezvous];
  return [origin];
}

const originOf = (text) => {
  const url = parseUrl(text);
  return url ? url.origin : '';
};
const usedAt = (record) => {
  const t = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return Math.max(t(record?.lastSeen), t(record?.pairedAt));
};

/**
 * [Pure] The stored computer whose own address this page is, or null. A page
 * at a fallback rendezvous serves every computer, so belongs to none.
 */
export function homeHost(hosts, pageOrigin, originsOf = (record) => [record.origin]) {
  if (!isName(pageOrigin)) return null;
  const home = originOf(pageOrigin);
  let best = null;
  let bestAt = -Infinity;
  for (const record of hosts ?? []) {
    const origins = originsOf(record) ?? [];
    if (!origins.some((o) => originOf(o) === home)) continue;
    const at = usedAt(record);
    if (at > bestAt) {
      best = record;
      bestAt = at;
    }
  }
  return best;
}

/** [Pure] The socket address of a rendezvous origin for a room; an origin that does not parse throws. */
export function roomSocketUrl(origin, roomId) {
  const url = new URL(origin);
  const scheme = url.protocol === 'http:' ? 'ws:' : 'wss:';
  const path = isName(origin) ? NAME_PATH : FALLBACK_PATH + encodeURIComponent(String(roomId));
  return `${scheme}//${url.host}${path}`;
}

/**
 * [Pure] The checked ICE server list, frozen, or null when any entry is bad or
 * the list is longer than its bounds. An empty list means no servers.
 */
export function checkIceServers(value) {
  if (!Array.isArray(value) || value.length > ICE_SERVERS_MAX) return null;
  const out = [];
  for (const entry of value) {
    if (!isObject(entry)) return null;
    const listed = Array.isArray(entry.urls) ? entry.urls : [entry.urls];
    if (listed.length > ICE_URLS_MAX) return null;
    const urls = listed.filter((u) => typeof u === 'string');
    if (urls.length === 0 || !urls.every((u) => ICE_SCHEMES.some((s) => u.startsWith(s)))) return null;
    const server = { urls: Object.freeze(urls) };
    if (typeof entry.username === 'string') server.username = entry.username;
    if (typeof entry.credential === 'string') server.credential = entry.credential;
    out.push(Object.freeze(server));
  }
  return Object.freeze(out);
}

/** [Pure] The failure code of a socket's close: the computer's reason word, else the code's word. */
export function closeReason(event) {
  const reason = typeof event?.reason === 'string' ? event.reason.trim() : '';
  if (WORD.test(reason)) return reason;
  return CLOSE_CODES[event?.code] ?? 'rendezvous_closed';
}

// A frame's length in characters or bytes, counted without decoding it.
function frameLength(data) {
  if (typeof data === 'string') return data.length;
  if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) return data.byteLength;
  return 0;
}

// The JSON text of a frame, or null for a frame that the link kind ignores.
function frameText(data, name) {
  if (name) {
    if (typeof data === 'string') return null; // the service's own words
    if (data instanceof ArrayBuffer) return decoder.decode(new Uint8Array(data));
    if (ArrayBuffer.isView(data)) return decoder.decode(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
    return '';
  }
  return typeof data === 'string' ? data : ''; // a binary frame here is malformed
}

/**
 * [Command] One rendezvous attempt: opens the socket, knocks, waits for the
 * computer's approval and resolves with the admitted rendezvous
 * { iceServers, send(message), onMessage(fn), close() }, or rejects with a
 * RendezvousError. Options: origin, roomId, deviceId, rv (knock, sealJson,
 * openJson), timeoutMs, openWaitMs, onWaiting, WebSocketImpl, timers.
 */
export function openRendezvous(options) {
  const {
    origin,
    roomId,
    deviceId = null,
    rv,
    timeoutMs = ADMISSION_TIMEOUT_MS,
    openWaitMs = 0,
    onWaiting = () => {},
    WebSocketImpl = globalThis.WebSocket,
    timers = pageTimers(),
  } = options;
  return new Promise((resolve, reject) => {
    const attempt = new Attempt({ origin, deviceId, rv, onWaiting, timers, resolve, reject });
    attempt.connect(() => new WebSocketImpl(roomSocketUrl(origin, roomId)), timeoutMs, openWaitMs);
  });
}

/**
 * The phases of one attempt and where each may go. Before admission:
 * creating, opening, waiting; rejected ends those. After it: admitted; failing
 * (a failure closes the socket, whose close still tells the listener); closed
 * (the socket is gone, held messages still wait for a listener); done (the
 * dial closed it: nothing more is delivered).
 */
export const PHASES = Object.freeze({
  creating: Object.freeze(['opening', 'rejected']),
  opening: Object.freeze(['waiting', 'admitted', 'rejected']),
  waiting: Object.freeze(['admitted', 'rejected']),
  admitted: Object.freeze(['failing', 'closed', 'done']),
  failing: Object.freeze(['closed', 'done']),
  closed: Object.freeze(['done']),
  rejected: Object.freeze([]),
  done: Object.freeze([]),
});
export const BEFORE_ADMISSION = Object.freeze(['creating', 'opening', 'waiting']);

// One rendezvous attempt: its socket's events move it from phase to phase.
class Attempt {
  phase = 'creating';
  listener = null;
  held = [];
  heldText = 0;
  socket = null;

  constructor({ origin, deviceId, rv, onWaiting, timers, resolve, reject }) {
    Object.assign(this, { deviceId, rv, onWaiting, resolve, reject });
    this.name = isName(origin);
    this.admission = timerSlot(timers);
    this.opening = timerSlot(timers);
    this.keepAlive = timerSlot(timers);
  }

  // The one way the phase changes; a move the table does not list is a fault of this module.
  to(next) {
    if (!PHASES[this.phase].includes(next)) throw new Error(`rendezvous: no move from ${this.phase} to ${next}`);
    this.phase = next;
  }

  get settled() {
    return !BEFORE_ADMISSION.includes(this.phase);
  }

  connect(create, timeoutMs, openWaitMs) {
    try {
      this.socket = create();
    } catch {
      this.to('rejected');
      this.reject(new RendezvousError('rendezvous_unreachable', { unreachable: true }));
      return;
    }
    const { socket } = this;
    if (this.name) socket.binaryType = 'arraybuffer';
    socket.addEventListener('open', () => this.onOpen());
    socket.addEventListener('error', () => this.onError());
    socket.addEventListener('close', (event) => this.onClose(event));
    socket.addEventListener('message', (event) => this.onFrame(event));
    this.to('opening');
    this.admission.start(() => this.failWith('rendezvous_timeout'), timeoutMs);
    if (openWaitMs > 0) this.opening.start(() => this.unreachable(), openWaitMs);
  }

  sendJson(message) {
    const text = JSON.stringify(message);
    this.socket.send(this.name ? encoder.encode(text) : text);
  }

  stopTimers() {
    this.admission.stop();
    this.opening.stop();
    this.keepAlive.stop();
  }

  fail(error) {
    this.stopTimers();
    if (!this.settled) {
      this.to('rejected');
      this.reject(error);
    } else if (this.phase === 'admitted') {
      // The close that follows reaches the listener as its "closed" message.
      this.to('failing');
    }
    closeQuietly(this.socket);
  }

  failWith(code, failure = null) {
    this.fail(new RendezvousError(code, failure));
  }

  unreachable() {
    this.failWith('rendezvous_unreachable', { unreachable: true });
  }

  deliver(message, size = 0) {
    const { listener } = this;
    if (listener) {
      listener(message);
      return;
    }
    const { held } = this;
    this.heldText += size;
    if (held.length >= HELD_MAX || this.heldText > HELD_MAX_TEXT) {
      if (!this.settled) {
        this.failWith('too_large');
        return;
      }
      // what was held is dropped only with the end it leads to
      held.length = 0;
      held.push({ t: 'closed', code: 'too_large' });
      if (this.phase === 'admitted') this.to('closed');
      this.keepAlive.stop();
      closeQuietly(this.socket);
      return;
    }
    held.push(message);
  }

  admit(iceServers) {
    if (iceServers === null) {
      this.failWith('malformed');
      return;
    }
    this.to('admitted');
    this.admission.stop();
    this.resolve(Object.freeze(this.admitted(iceServers)));
  }

  // The admitted rendezvous the dial holds.
  admitted(iceServers) {
    return {
      iceServers,
      send: (message) => {
        this.sendJson({ sealed: this.rv.sealJson(message) });
      },
      onMessage: (fn) => {
        if (this.phase === 'done') return;
        this.listener = typeof fn === 'function' ? fn : null;
        // Held messages go first, in arrival order; a listener that is replaced
        // while they are handed over takes the rest.
        for (let next = this.listener; next && this.held.length > 0; next = this.listener) next(this.held.shift());
      },
      close: () => {
        this.listener = null;
        this.held.length = 0;
        this.keepAlive.stop();
        if (this.phase !== 'done') this.to('done');
        closeQuietly(this.socket, 1000, 'done');
      },
    };
  }

  onOpen() {
    if (this.phase !== 'opening') return;
    this.opening.stop();
    this.to('waiting');
    try {
      const knock = { knock: b64url.encode(this.rv.knock()) };
      if (this.deviceId !== null && this.deviceId !== undefined) knock.dev = this.deviceId;
      this.sendJson(knock);
    } catch (e) {
      this.fail(e);
      return;
    }
    if (this.name) {
      this.keepAlive.repeat(() => {
        try {
          if (this.socket.readyState === OPEN) this.socket.send('ping');
        } catch (e) {
          // the close event ends the keep-alive
          trace('rendezvous: ping not sent', e);
        }
      }, KEEPALIVE_MS);
    }
  }

  // Frames and errors count only while the attempt waits or is admitted.
  get listening() {
    return BEFORE_ADMISSION.includes(this.phase) || this.phase === 'admitted';
  }

  onError() {
    if (this.listening) this.unreachable();
  }

  onClose(event) {
    this.stopTimers();
    if (!this.settled) {
      const code = event?.code;
      this.failWith(closeReason(event), Number.isInteger(code) ? { close: code } : { unreachable: true });
      return;
    }
    if (this.phase !== 'admitted' && this.phase !== 'failing') return;
    this.to('closed');
    // Kept for a listener set later: the dial sets its listener only once the
    // peer exists, and a close in between must still end the dial.
    this.deliver({ t: 'closed', code: closeReason(event) });
  }

  onFrame(event) {
    if (!this.listening) return;
    const { name } = this;
    const data = event?.data;
    if (name && typeof data === 'string') return; // the service's own words
    if (frameLength(data) > FRAME_MAX) {
      this.failWith('too_large');
      return;
    }
    const text = frameText(data, name);
    if (text === null) return;
    let frame;
    try {
      frame = JSON.parse(text);
    } catch {
      this.failWith('malformed');
      return;
    }
    if (!isObject(frame)) return;
    if (typeof frame.error === 'string') {
      this.failWith(isWord(frame.error) ? frame.error : 'refused');
      return;
    }
    const before = this.phase !== 'admitted';
    if (before && typeof frame.waiting === 'string') {
      const { onWaiting } = this;
      if (typeof onWaiting === 'function') onWaiting(frame.waiting);
      return;
    }
    if (!name && before && frame.approved === true) {
      this.admit(checkIceServers(frame.iceServers));
      return;
    }
    if (typeof frame.sealed === 'string') this.onSealed(frame.sealed, before);
  }

  onSealed(sealed, before) {
    let message;
    try {
      message = this.rv.openJson(sealed);
    } catch (e) {
      trace('rendezvous: a sealed frame not from this computer', e);
      return;
    }
    if (this.name && before && isObject(message) && Array.isArray(message.ice)) {
      this.admit(checkIceServers(message.ice));
      return;
    }
    this.deliver(message, sealed.length);
  }
}
