// One remote session from nothing to a live Connection: pair with a computer
// from its link, or open a session with a stored one. The dial walks the
// computer's rendezvous origins, lets the carrier build the peer, trades offer,
// answer and candidates sealed through the rendezvous, runs the handshake on
// ctl and, for a pairing, asks the person first. It ends in exactly one
// Connection or one failure code, and a failed dial leaves nothing behind.
import { CHANNELS, WireError } from '../core/core.js';
import { openRendezvous, computerOrigins, RendezvousError } from '../rendezvous.js';
import { Connection } from './connection.js';
import { report, isObject, pageTimers } from '../shared/helpers.js';
import { SessionFailure, failureCode, parseAppearance } from './failures.js';

/** All five channels must open within this. */
export const OPEN_TIMEOUT_MS = 30000;
/** The computer's reply to pair1 or hello must come within this. */
export const HANDSHAKE_TIMEOUT_MS = 30000;
/** How long a carrier may stay "disconnected" during the dial. */
export const DIAL_DISCONNECTED_GRACE_MS = 8000;
/**
 * What the dial holds for the Connection after the computer's reply, while
 * the person confirms (no time limit) or a new blob is written: a computer
 * that follows the protocol sends nothing before pair3 and only its first few
 * records after a welcome, so 1024 records or 8 MiB (512 full records) is far
 * beyond any real one. Past it the dial fails: a held record is never dropped.
 */
export const EARLY_MAX_COUNT = 1024;
export const EARLY_MAX_BYTES = 8 * 1024 * 1024;
/**
 * The computer's candidates, held until its answer or applied after it: a
 * real one gathers a few dozen lines of under a kilobyte each. Past either
 * bound the dial fails "too_large", whether the answer came or not.
 */
export const HELD_CANDIDATES_MAX = 256;
export const HELD_CANDIDATE_BYTES = 1024 * 1024;

const noop = () => {};

/**
 * [Command] The admitted rendezvous of the first origin that lets the device
 * in. The next origin is tried only when the core's verdict on a described
 * rendezvous failure is "fallback"; every origin but the last gets the core's
 * origin wait to open its socket.
 */
export async function openAnyOrigin({ core, origins, roomId, deviceId = null, rv, onWaiting, WebSocketImpl, timers, open = openRendezvous }) {
  if (!Array.isArray(origins) || origins.length === 0) throw new SessionFailure('rendezvous_unreachable');
  for (let i = 0; ; i++) {
    const last = i === origins.length - 1;
    const attempt = {
      origin: origins[i],
      roomId,
      deviceId,
      rv,
      onWaiting,
      WebSocketImpl,
      openWaitMs: last ? 0 : core.originWait,
    };
    if (timers) attempt.timers = timers;
    try {
      return await open(attempt);
    } catch (error) {
      // a failure without a description (a bad frame, the service's word, the
      // admission limit) never reaches the next origin
      if (last || !(error instanceof RendezvousError) || !error.failure) throw error;
      let verdict;
      try {
        verdict = core.originVerdict('join', error.failure);
      } catch {
        throw error;
      }
      if (verdict !== 'fallback') throw error;
    }
  }
}

/**
 * [Command] Installs the peer's message handler: reply is the first message on
 * ctl (plain bytes); early collects every message after it, in arrival order,
 * until the Connection takes the handler over. Past EARLY_MAX_COUNT messages
 * or EARLY_MAX_BYTES, onOverflow is called once and nothing more is held.
 */
export function awaitReply(peer, { onOverflow = noop } = {}) {
  const early = [];
  let got = false;
  let bytesHeld = 0;
  let overflowed = false;
  let resolve;
  const reply = new Promise((r) => {
    resolve = r;
  });
  peer.onMessage = (channel, bytes) => {
    if (overflowed) return;
    if (got) {
      bytesHeld += bytes.byteLength ?? bytes.length ?? 0;
      if (early.length >= EARLY_MAX_COUNT || bytesHeld > EARLY_MAX_BYTES) {
        overflowed = true;
        early.length = 0;
        onOverflow();
        return;
      }
      early.push([channel, bytes]);
    } else if (channel === CHANNELS.ctl) {
      got = true;
      resolve(bytes);
    }
    // before the reply, anything on another channel is dropped
  };
  return { reply, early };
}

/**
 * [Command] Dials: a promise of the Connection, or a rejection with a WireError
 * or SessionFailure whose code is the failure code. saveHost(blob), when given,
 * writes a new host blob from the welcome (a rotated key, new origins) and is
 * awaited before the session is reported open, since the old blob no longer
 * opens a session.
 */
export async function dial(options) {
  const {
    core,
    createPeer,
    link = null,
    host = null,
    device,
    origin,
    override = '',
    relayOnly = false,
    confirm = async () => false,
    onEvent = noop,
    WebSocketImpl = globalThis.WebSocket,
    repair = true,
    disconnectedGraceMs = DIAL_DISCONNECTED_GRACE_MS,
    timers = pageTimers(),
    saveHost = null,
  } = options;

  const emit = (state) => {
    try {
      onEvent({ t: 'state', state });
    } catch (e) {
      report(e);
    }
  };

  // One failure promise ends the dial with the first failure that comes.
  let over = false;
  let failWith;
  const failure = new Promise((_, reject) => {
    failWith = reject;
  });
  failure.catch(noop);
  const fail = (error) => {
    if (!over) failWith(error);
  };

  // Waits for the promise, racing the failure and, given a limit, a timer of its own.
  const race = (promise, limitMs = 0, limitCode = null) =>
    new Promise((resolve, reject) => {
      let timer = null;
      let settled = false;
      const settle = (fn, value) => {
        if (settled) return;
        settled = true;
        if (timer !== null) timers.clearTimeout(timer);
        timer = null;
        fn(value);
      };
      if (limitMs > 0) {
        timer = timers.setTimeout(() => {
          timer = null;
          settle(reject, new SessionFailure(limitCode));
        }, limitMs);
      }
      Promise.resolve(promise).then(
        (v) => settle(resolve, v),
        (e) => settle(reject, e),
      );
      failure.catch((e) => settle(reject, e));
    });

  let handshake = null;
  let signal = null;
  let peer = null;
  let records = null;
  let graceTimer = null;
  const stopGrace = () => {
    if (graceTimer !== null) timers.clearTimeout(graceTimer);
    graceTimer = null;
  };

  try {
    // 1, 2: the first handshake message, the rendezvous key, the computer's info
    const pairing = link !== null && link !== undefined;
    if (!pairing && !(isObject(host) && host.host instanceof Uint8Array)) throw new SessionFailure('malformed');
    handshake = pairing ? core.pairStart(link, device) : core.sessionStart(host.host);
    const info = pairing ? core.linkInfo(link) : core.hostInfo(host.host);

    // 3, 4: the origins, walked under the core's verdicts
    const origins = typeof override === 'string' && override !== '' ? [override] : computerOrigins(info, origin);
    signal = await openAnyOrigin({
      core,
      origins,
      roomId: info.roomId,
      deviceId: pairing ? null : info.deviceId,
      rv: handshake.rendezvous,
      onWaiting: (word) => emit(word),
      WebSocketImpl,
      timers,
    });

    // 5: the peer, with the admission's ICE servers
    emit('approved');
    peer = await createPeer({ iceServers: signal.iceServers, relayOnly: relayOnly === true });
    if (!isObject(peer)) throw new SessionFailure('lost');

    // 6: the carrier watch
    let opened;
    const open = new Promise((resolve) => {
      opened = resolve;
    });
    peer.onOpen = () => opened();
    peer.onState = (state) => {
      if (over) return;
      if (state === 'failed') fail(new SessionFailure('peer_failed'));
      else if (state === 'closed') fail(new SessionFailure('host_closed'));
      else if (state === 'disconnected') {
        if (graceTimer === null) {
          graceTimer = timers.setTimeout(() => {
            graceTimer = null;
            fail(new SessionFailure('host_closed'));
          }, disconnectedGraceMs);
        }
      } else if (state === 'connected') stopGrace();
    };

    // 7: signalling; candidates go out only after the offer
    let offerSent = false;
    const localHeld = [];
    const sendSignal = (message) => {
      try {
        signal.send(message);
      } catch (e) {
        fail(e);
      }
    };
    const sendCandidate = (c) => {
      if (c === null || c === undefined) sendSignal({ t: 'cand-end' });
      else sendSignal({ t: 'cand', c: c.candidate, mid: typeof c.mid === 'string' ? c.mid : null });
    };
    peer.onCandidate = (c) => {
      if (over) return; // the rendezvous is gone and the path is up
      if (offerSent) sendCandidate(c);
      else localHeld.push(c);
    };
    let answered = false;
    const remoteHeld = [];
    let remoteCount = 0;
    let remoteBytes = 0;
    let applying = null; // the answer, then each candidate, one after another
    const peerFailed = () => fail(new SessionFailure('peer_failed'));
    const apply = (candidate) => {
      applying = applying.then(() => (over ? undefined : peer.addCandidate(candidate)));
      applying.catch(peerFailed);
    };
    signal.onMessage((message) => {
      if (over || !isObject(message)) return;
      if (message.t === 'answer') {
        if (answered || typeof message.sdp !== 'string') return;
        answered = true;
        applying = Promise.resolve().then(() => peer.acceptAnswer(message.sdp));
        applying.catch(peerFailed);
        for (const c of remoteHeld.splice(0)) apply(c);
      } else if (message.t === 'cand') {
        if (typeof message.c !== 'string') return;
        remoteCount += 1;
        remoteBytes += message.c.length;
        if (remoteCount > HELD_CANDIDATES_MAX || remoteBytes > HELD_CANDIDATE_BYTES) {
          fail(new SessionFailure('too_large'));
          return;
        }
        const candidate = { candidate: message.c, mid: typeof message.mid === 'string' ? message.mid : null };
        if (answered) apply(candidate);
        else remoteHeld.push(candidate);
      } else if (message.t === 'closed') {
        if (answered) return; // the handshake goes on over the open channels
        fail(new SessionFailure(typeof message.code === 'string' && message.code !== '' ? message.code : 'rendezvous_closed'));
      }
    });

    // 8: the offer, before any candidate
    const sdp = await race(peer.createOffer());
    signal.send({ t: 'offer', sdp });
    offerSent = true;
    for (const c of localHeld.splice(0)) sendCandidate(c);
    emit('connecting');

    // 9: all five channels open
    await race(open, OPEN_TIMEOUT_MS, 'peer_failed');

    // 10, 11: the first handshake message out, the reply in
    const { reply, early } = awaitReply(peer, { onOverflow: () => fail(new SessionFailure('too_large')) });
    peer.send(CHANNELS.ctl, pairing ? handshake.pair1 : handshake.hello);
    emit('handshake');
    const answer = await race(reply, HANDSHAKE_TIMEOUT_MS, 'host_offline');

    let welcome;
    let stored = null;
    let updated = null;
    if (pairing) {
      // 12: the core checks the computer's proof; the person confirms; pair3 out
      const offer = handshake.answer(answer);
      const yes = await race(Promise.resolve().then(() => confirm(offer)));
      if (yes !== true) throw new SessionFailure('user');
      const done = handshake.confirm();
      records = done.records;
      peer.send(CHANNELS.ctl, done.pair3);
      stored = { host: done.host, info: core.hostInfo(done.host) };
      welcome = { hostName: offer.hostName, scope: offer.scope, appearance: null, fingerprint: offer.fingerprint };
    } else {
      // 13: the welcome
      const w = handshake.welcome(answer);
      records = w.records;
      welcome = { hostName: w.hostName, scope: w.scope, appearance: parseAppearance(w.appearance) };
      updated = w.host ?? null;
      // the stored blob stops opening sessions now: write the new one before the session counts as open
      if (updated !== null && typeof saveHost === 'function') await race(Promise.resolve().then(() => saveHost(updated)));
    }

    // 14: the rendezvous goes; the Connection watches the carrier from now on
    over = true;
    stopGrace();
    signal.close();
    signal = null;
    handshake.rendezvous.free();
    peer.onCandidate = noop;
    peer.onOpen = noop;
    const conn = new Connection({ core, peer, records, welcome, stored, updated, onEvent, early, repair, timers });
    records = null;
    peer = null;
    return conn;
  } catch (error) {
    over = true;
    stopGrace();
    if (signal) {
      try {
        signal.close();
      } catch {
        // a socket already closed is no failure
      }
    }
    if (peer) {
      peer.onCandidate = noop;
      peer.onOpen = noop;
      peer.onState = noop;
      peer.onMessage = noop;
      try {
        peer.close();
      } catch {
        // closing never fails
      }
    }
    records?.free();
    if (handshake) {
      handshake.rendezvous.free();
      handshake.free();
    }
    if (error instanceof WireError || error instanceof SessionFailure) throw error;
    throw new SessionFailure(failureCode(error));
  }
}
