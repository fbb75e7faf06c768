// The native carrier: the same peer as the browser carrier, over a peer
// connection that the native program runs. The page calls its commands through
// the shell's command bridge; received records and the native side's events
// come back, framed, over one ordered message channel. Records cross the bridge
// sealed, as raw bytes.
import { newPeer } from './carrier-browser.js';
import { CHANNELS } from './core/core.js';
import { BRIDGE_GLOBAL, EVENTS_GLOBAL, shellBridge } from './shared/bridge.js';
import { bestEffortAsync, trace } from './shared/trace.js';

/** The frame kind of a JSON event on the data channel. */
export const EVENT = 255;

export { BRIDGE_GLOBAL, EVENTS_GLOBAL, shellBridge };

const HEADER = 5;
const COUNTED = 5;
const decoder = new TextDecoder('utf-8');

/** [Query] Whether the shell's bridge offers its command call. */
export function nativeCarrierAvailable(scope = globalThis) {
  return typeof shellBridge(scope)?.invoke === 'function';
}

/** [Pure] One send's raw body: the carrier id (u32, big-endian), the channel, the sealed record. */
export function sendFrame(id, channel, record) {
  const body = new Uint8Array(HEADER + record.length);
  new DataView(body.buffer).setUint32(0, id >>> 0);
  body[4] = channel;
  body.set(record, HEADER);
  return body;
}

const asBytes = (buffer) => {
  if (buffer instanceof Uint8Array) return buffer;
  if (buffer instanceof ArrayBuffer) return new Uint8Array(buffer);
  if (ArrayBuffer.isView(buffer)) return new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
  if (Array.isArray(buffer)) return Uint8Array.from(buffer);
  return new Uint8Array(0);
};

/** [Pure] The frames of one data message, in order, each { kind, bytes } (a view); a damaged tail is dropped. */
export function frames(buffer) {
  const b = asBytes(buffer);
  const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const out = [];
  let at = 0;
  while (b.length - at >= HEADER) {
    const kind = b[at];
    const length = view.getUint32(at + 1);
    const start = at + HEADER;
    if (length > b.length - start) break;
    out.push({ kind, bytes: b.subarray(start, start + length) });
    at = start + length;
  }
  return out;
}

function reportUncaught(scope, error) {
  if (typeof scope?.reportError === 'function') scope.reportError(error);
  else if (typeof globalThis.reportError === 'function') globalThis.reportError(error);
  else (scope?.setTimeout ?? globalThis.setTimeout)(() => {
    throw error;
  }, 0);
}

const parseEvent = (bytes) => {
  try {
    const event = JSON.parse(decoder.decode(bytes));
    return typeof event === 'object' && event !== null && !Array.isArray(event) ? event : null;
  } catch {
    return null;
  }
};

// The native side's events for one peer: its candidates (held until the offer
// went out), the channels' opening, the carrier's state and the bytes each
// channel still holds.
function eventHandler(peer, counts) {
  const held = [];
  let flowing = false;
  const candidate = (c) => {
    if (flowing) peer.onCandidate(c);
    else held.push(c);
  };
  const handle = (event) => {
    switch (event.t) {
      case 'candidate':
        candidate(event.end ? null : { candidate: event.candidate, mid: typeof event.mid === 'string' ? event.mid : null });
        break;
      case 'open':
        peer.onOpen();
        break;
      case 'state':
        peer.onState(event.state);
        break;
      case 'buffered': {
        const { channel, amount } = event;
        // mv keeps its own count: the native side holds no mv record.
        if (!Number.isInteger(channel) || channel < 0 || channel >= COUNTED || channel === CHANNELS.mv) break;
        if (typeof amount !== 'number' || !Number.isFinite(amount)) break;
        const old = counts[channel];
        counts[channel] = amount;
        if (amount < old) peer.onDrain(channel);
        break;
      }
      default:
        break;
    }
  };
  // The candidates held so far go out, and later ones as they come.
  const flow = () => {
    flowing = true;
    while (held.length > 0) peer.onCandidate(held.shift());
  };
  return { handle, flow };
}

// The data channel's listener: every frame of a message by itself, events to
// the handler and records to the peer.
function dataListener(scope, peer, handleEvent) {
  return (message) => {
    // Each frame by itself: an ordered channel opens only the record after the
    // last one, so a frame lost to a throwing handler would end the session.
    for (const { kind, bytes } of frames(message)) {
      try {
        if (kind === EVENT) {
          const event = parseEvent(bytes);
          if (event) handleEvent(event);
        } else {
          peer.onMessage(kind, bytes);
        }
      } catch (error) {
        reportUncaught(scope, error);
      }
    }
  };
}

// One record out through carrier_send; the channel's count holds its bytes
// until the native side reports them sent, and a refused send fails the carrier.
function sender(peer, invoke, id, counts) {
  return (channel, record) => {
    const length = record.length;
    const counted = Number.isInteger(channel) && channel >= 0 && channel < COUNTED;
    if (counted) counts[channel] += length;
    // A move has left once the native side took it (or refused it): it keeps none.
    const settleMove = () => {
      if (counted && channel === CHANNELS.mv) counts[channel] -= length;
    };
    let sent;
    try {
      sent = Promise.resolve(invoke('carrier_send', sendFrame(id, channel, record)));
    } catch (error) {
      sent = Promise.reject(error);
    }
    sent.then(settleMove, () => {
      settleMove();
      peer.onState('failed');
    });
  };
}

/**
 * [Command] A promise of the peer of the browser carrier's interface over the
 * native carrier. Rejects when the bridge is missing or carrier_open fails.
 */
export async function createNativePeer({ iceServers = [], relayOnly = false, scope = globalThis } = {}) {
  const bridge = shellBridge(scope);
  if (typeof bridge?.invoke !== 'function' || typeof bridge.Channel !== 'function') {
    throw new Error('carrier_unavailable');
  }
  const invoke = (command, args) => bridge.invoke(command, args);
  const later = (fn) => (scope?.setTimeout ?? globalThis.setTimeout)(fn, 0);

  const data = new bridge.Channel();
  const counts = new Array(COUNTED).fill(0);
  const peer = newPeer();
  const events = eventHandler(peer, counts);
  data.onmessage = dataListener(scope, peer, events.handle);

  const id = await invoke('carrier_open', { iceServers, relayOnly: relayOnly === true, data });

  Object.assign(peer, {
    async createOffer() {
      const sdp = await invoke('carrier_offer', { id });
      // The dial sends the offer as soon as this resolves; held candidates follow on the next task.
      later(events.flow);
      return sdp;
    },
    async acceptAnswer(sdp) {
      await invoke('carrier_answer', { id, sdp });
    },
    async addCandidate({ candidate: line } = {}) {
      await invoke('carrier_candidate', { id, candidate: line });
    },
    send: sender(peer, invoke, id, counts),
    buffered(channel) {
      return counts[channel] ?? 0;
    },
    async path() {
      try {
        return await invoke('carrier_path', { id });
      } catch (e) {
        // a path the native side cannot tell is unknown, not a failure of the session
        trace('native carrier: path not read', e);
        return '';
      }
    },
    close() {
      void bestEffortAsync('native carrier: close refused', () => invoke('carrier_close', { id }));
    },
  });
  return peer;
}
