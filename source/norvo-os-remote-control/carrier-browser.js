// The browser carrier: the page's own peer connection with the session's five
// channels, behind the peer interface that both carriers give the session.
import { LABELS } from './core/core.js';

/** The queued amount at or below which a channel's drain event comes. */
export const LOW_WATER = 256 * 1024;

const CHANNEL_OPTIONS = Object.freeze(
  LABELS.map((label, id) =>
    Object.freeze(
      // mv carries pointer moves and sound: a late packet is dropped, never waited for.
      label === 'mv'
        ? { negotiated: true, id, ordered: false, maxRetransmits: 0 }
        : { negotiated: true, id, ordered: true },
    ),
  ),
);

const encoder = new TextEncoder();
const noop = () => {};

/** [Pure] The options of a channel by its label (negotiated, with its fixed id), or null. */
export function channelOptions(label) {
  const id = LABELS.indexOf(label);
  return id < 0 ? null : CHANNEL_OPTIONS[id];
}

/** [Pure] A fresh peer of the interface both carriers give: its handlers, each doing nothing until set. */
export function newPeer() {
  return { onCandidate: noop, onOpen: noop, onMessage: noop, onState: noop, onDrain: noop };
}

/** [Query] Whether the page (or scope) has a peer-connection type. */
export function browserCarrierAvailable(scope = globalThis) {
  return typeof scope?.RTCPeerConnection === 'function';
}

const known = (type) => typeof type === 'string' && type !== '';

/** [Pure] "direct", "relay" or "" from a peer connection's statistics report. */
export function pathFromStats(stats) {
  const byId = new Map();
  const entries = [];
  for (const entry of stats?.values?.() ?? []) {
    entries.push(entry);
    if (entry && entry.id !== undefined) byId.set(entry.id, entry);
  }
  let named = null;
  for (const e of entries) if (e?.type === 'transport' && e.selectedCandidatePairId) named = e.selectedCandidatePairId;
  let pair = named !== null ? byId.get(named) : undefined;
  if (!pair) {
    pair = entries.find((e) => e?.type === 'candidate-pair' && (e.selected || e.nominated) && e.state === 'succeeded');
  }
  if (!pair) return '';
  const local = byId.get(pair.localCandidateId)?.candidateType;
  const remote = byId.get(pair.remoteCandidateId)?.candidateType;
  if (local === 'relay' || remote === 'relay') return 'relay';
  return known(local) && known(remote) ? 'direct' : '';
}

const bytesOf = (data) => {
  if (typeof data === 'string') return encoder.encode(data);
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return new Uint8Array(0);
};

/**
 * [Command] The peer over the page's own peer connection, made at once:
 * createOffer, acceptAnswer, addCandidate, send, buffered, path, close and the
 * handlers onCandidate, onOpen, onMessage, onState, onDrain.
 */
export function createBrowserPeer({ iceServers = [], relayOnly = false, scope = globalThis } = {}) {
  const pc = new scope.RTCPeerConnection({
    iceServers,
    iceTransportPolicy: relayOnly === true ? 'relay' : 'all',
    bundlePolicy: 'max-bundle',
  });
  const peer = newPeer();

  let opened = 0;
  const channels = LABELS.map((label, id) => {
    const channel = pc.createDataChannel(label, { ...CHANNEL_OPTIONS[id] });
    channel.binaryType = 'arraybuffer';
    channel.bufferedAmountLowThreshold = LOW_WATER;
    let counted = false;
    channel.onopen = () => {
      if (counted) return;
      counted = true;
      if (++opened === LABELS.length) peer.onOpen();
    };
    channel.onclose = () => peer.onState('closed');
    channel.onmessage = (event) => peer.onMessage(id, bytesOf(event.data));
    channel.onbufferedamountlow = () => peer.onDrain(id);
    return channel;
  });

  pc.onicecandidate = (event) => {
    const c = event.candidate;
    if (!c || !c.candidate) peer.onCandidate(null);
    else peer.onCandidate({ candidate: c.candidate, mid: c.sdpMid ?? null, index: c.sdpMLineIndex ?? null });
  };
  pc.onconnectionstatechange = () => peer.onState(pc.connectionState);

  Object.assign(peer, {
    async createOffer() {
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      return pc.localDescription.sdp;
    },
    async acceptAnswer(sdp) {
      await pc.setRemoteDescription({ type: 'answer', sdp });
    },
    async addCandidate({ candidate, mid, index } = {}) {
      const sdpMid = typeof mid === 'string' ? mid : null;
      // The platform refuses a candidate with neither a media id nor an index;
      // the one bundled media line is index 0.
      const given = Number.isInteger(index) ? index : null;
      const sdpMLineIndex = sdpMid === null && given === null ? 0 : given;
      await pc.addIceCandidate({ candidate, sdpMid, sdpMLineIndex });
    },
    send(channel, bytes) {
      const ch = channels[channel];
      if (!ch || ch.readyState !== 'open') throw new Error('channel_closed');
      ch.send(bytes);
    },
    buffered(channel) {
      return channels[channel]?.bufferedAmount ?? 0;
    },
    async path() {
      try {
        return pathFromStats(await pc.getStats());
      } catch {
        return '';
      }
    },
    close() {
      for (const ch of channels) {
        try {
          ch.close();
        } catch {
          // closing is best effort
        }
      }
      try {
        pc.close();
      } catch {
        // already closed
      }
    },
  });
  return peer;
}
