// One remote session from nothing to a live Connection: pair with a computer
// from its link, or open a session with a stored one. The dial walks the
// computer's rendezvous origins, lets the carrier build the peer, trades offer,
// answer and candidates sealed through the rendezvous, runs the handshake on
// ctl and, for a pairing, asks the person first. It ends in exactly one
// Connection or one failure code, and a failed dial leaves nothing behind.
import { CHANNELS, WireError } from '../core/core.js';
import { openRendezvous, computerOrigins, RendezvousError } from '../rendezvous.js';
import { Connection } from './connection.js';
import { report, isObject, pageTimers, timerSlot, closeQuietly } from '../shared/helpers.js';
import { carrierWatch } from './carrier-watch.js';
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
  const attempt = new DialAttempt(options);
  try {
    return await attempt.run();
  } catch (error) {
    attempt.undo();
    if (error instanceof WireError || error instanceof SessionFailure) throw error;
    throw new SessionFailure(failureCode(error));
  }
}

// One dial's steps and what it holds until it hands them to the Connection or
// lets them go; each step's name says what it does.
class DialAttempt {
  handshake = null;
  signal = null;
  peer = null;
  records = null;
  // set once the dial ended either way: nothing reaches the dial's own handlers after it
  over = false;

  constructor(options) {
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
    Object.assign(this, { core, createPeer, link, host, device, origin, override, relayOnly, confirm, onEvent, WebSocketImpl, repair, timers, saveHost });
    this.pairing = link !== null && link !== undefined;
    // One failure promise ends the dial with the first failure that comes.
    this.failure = new Promise((_, reject) => {
      this.failWith = reject;
    });
    // race reads the failure; this only keeps one that comes after the dial from counting as unhandled
    this.failure.catch(noop);
    this.carrier = carrierWatch({
      timers,
      graceMs: disconnectedGraceMs,
      codes: { failed: 'peer_failed', closed: 'host_closed', disconnected: 'host_closed' },
      end: (code) => this.fail(new SessionFailure(code)),
    });
  }

  async run() {
    const info = this.startHandshake();
    this.signal = await this.openSignal(info);
    this.emit('approved');
    const { createPeer } = this;
    this.peer = await createPeer({ iceServers: this.signal.iceServers, relayOnly: this.relayOnly === true });
    if (!isObject(this.peer)) throw new SessionFailure('lost');
    const open = this.watchPeer();
    const signalling = this.exchangeSignals();
    signalling.offer(await this.race(this.peer.createOffer()));
    this.emit('connecting');
    await this.race(open, OPEN_TIMEOUT_MS, 'peer_failed');
    const early = await this.sendFirstMessage();
    const answer = await this.race(early.reply, HANDSHAKE_TIMEOUT_MS, 'host_offline');
    const session = this.pairing ? await this.confirmPairing(answer) : await this.acceptWelcome(answer);
    return this.handOver(session, early.early);
  }

  emit(state) {
    const { onEvent } = this;
    try {
      onEvent({ t: 'state', state });
    } catch (e) {
      report(e);
    }
  }

  fail(error) {
    if (!this.over) this.failWith(error);
  }

  // Waits for the promise, racing the failure and, given a limit, a timer of its own.
  race(promise, limitMs = 0, limitCode = null) {
    return new Promise((resolve, reject) => {
      const limit = timerSlot(this.timers);
      let settled = false;
      const settle = (fn, value) => {
        if (settled) return;
        settled = true;
        limit.stop();
        fn(value);
      };
      if (limitMs > 0) limit.start(() => settle(reject, new SessionFailure(limitCode)), limitMs);
      Promise.resolve(promise).then(
        (v) => settle(resolve, v),
        (e) => settle(reject, e),
      );
      this.failure.catch((e) => settle(reject, e));
    });
  }

  // The first handshake message and the rendezvous key from the link or the
  // stored blob; answers the computer's info.
  startHandshake() {
    const { core, host } = this;
    if (!this.pairing && !(isObject(host) && host.host instanceof Uint8Array)) throw new SessionFailure('malformed');
    this.handshake = this.pairing ? core.pairStart(this.link, this.device) : core.sessionStart(host.host);
    return this.pairing ? core.linkInfo(this.link) : core.hostInfo(host.host);
  }

  // The computer's rendezvous origins (or the person's override), walked under the core's verdicts.
  openSignal(info) {
    const { override } = this;
    const origins = typeof override === 'string' && override !== '' ? [override] : computerOrigins(info, this.origin);
    return openAnyOrigin({
      core: this.core,
      origins,
      roomId: info.roomId,
      deviceId: this.pairing ? null : info.deviceId,
      rv: this.handshake.rendezvous,
      onWaiting: (word) => this.emit(word),
      WebSocketImpl: this.WebSocketImpl,
      timers: this.timers,
    });
  }

  // The carrier watch until the Connection takes it over; answers a promise of
  // all five channels open.
  watchPeer() {
    let opened;
    const open = new Promise((resolve) => {
      opened = resolve;
    });
    this.peer.onOpen = () => opened();
    this.peer.onState = (state) => {
      if (!this.over) this.carrier.state(state);
    };
    return open;
  }

  // Offer, answer and candidates through the rendezvous: this device's
  // candidates go out only after its offer, the computer's are applied only
  // after its answer, one after another. Answers { offer(sdp) }, which sends
  // the offer and then the candidates held for it.
  exchangeSignals() {
    const { peer, signal } = this;
    let offerSent = false;
    const localHeld = [];
    const sendSignal = (message) => {
      try {
        signal.send(message);
      } catch (e) {
        this.fail(e);
      }
    };
    const sendCandidate = (c) => {
      if (c === null || c === undefined) sendSignal({ t: 'cand-end' });
      else sendSignal({ t: 'cand', c: c.candidate, mid: typeof c.mid === 'string' ? c.mid : null });
    };
    peer.onCandidate = (c) => {
      if (this.over) return; // the rendezvous is gone and the path is up
      if (offerSent) sendCandidate(c);
      else localHeld.push(c);
    };

    let answered = false;
    const remoteHeld = [];
    let remoteCount = 0;
    let remoteBytes = 0;
    let applying = null; // the answer, then each candidate, one after another
    const peerFailed = () => this.fail(new SessionFailure('peer_failed'));
    const apply = (candidate) => {
      applying = applying.then(() => (this.over ? undefined : peer.addCandidate(candidate)));
      applying.catch(peerFailed);
    };
    signal.onMessage((message) => {
      if (this.over || !isObject(message)) return;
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
          this.fail(new SessionFailure('too_large'));
          return;
        }
        const candidate = { candidate: message.c, mid: typeof message.mid === 'string' ? message.mid : null };
        if (answered) apply(candidate);
        else remoteHeld.push(candidate);
      } else if (message.t === 'closed') {
        if (answered) return; // the handshake goes on over the open channels
        this.fail(new SessionFailure(typeof message.code === 'string' && message.code !== '' ? message.code : 'rendezvous_closed'));
      }
    });

    return {
      offer: (sdp) => {
        signal.send({ t: 'offer', sdp });
        offerSent = true;
        for (const c of localHeld.splice(0)) sendCandidate(c);
      },
    };
  }

  // pair1 or hello out on ctl; answers { reply, early } of awaitReply.
  sendFirstMessage() {
    const held = awaitReply(this.peer, { onOverflow: () => this.fail(new SessionFailure('too_large')) });
    this.peer.send(CHANNELS.ctl, this.pairing ? this.handshake.pair1 : this.handshake.hello);
    this.emit('handshake');
    return held;
  }

  // The core checks the computer's proof, the person confirms, pair3 goes out.
  async confirmPairing(answer) {
    const { handshake, confirm } = this;
    const offer = handshake.answer(answer);
    const yes = await this.race(Promise.resolve().then(() => confirm(offer)));
    if (yes !== true) throw new SessionFailure('user');
    const done = handshake.confirm();
    this.records = done.records;
    this.peer.send(CHANNELS.ctl, done.pair3);
    return {
      welcome: { hostName: offer.hostName, scope: offer.scope, appearance: null, fingerprint: offer.fingerprint },
      stored: { host: done.host, info: this.core.hostInfo(done.host) },
      updated: null,
    };
  }

  // The core opens the welcome; a new blob in it is written before the session counts as open.
  async acceptWelcome(answer) {
    const w = this.handshake.welcome(answer);
    this.records = w.records;
    const updated = w.host ?? null;
    const { saveHost } = this;
    // the stored blob stops opening sessions now: write the new one first
    if (updated !== null && typeof saveHost === 'function') await this.race(Promise.resolve().then(() => saveHost(updated)));
    return { welcome: { hostName: w.hostName, scope: w.scope, appearance: parseAppearance(w.appearance) }, stored: null, updated };
  }

  // The rendezvous goes; the Connection takes the peer, the records and the carrier watch.
  handOver({ welcome, stored, updated }, early) {
    const { core, peer, records, onEvent, repair, timers } = this;
    this.over = true;
    this.carrier.stop();
    this.signal.close();
    this.signal = null;
    this.handshake.rendezvous.free();
    peer.onCandidate = noop;
    peer.onOpen = noop;
    const conn = new Connection({ core, peer, records, welcome, stored, updated, onEvent, early, repair, timers });
    this.records = null;
    this.peer = null;
    return conn;
  }

  // A failed dial leaves nothing behind: socket, peer, records and handshake all go.
  undo() {
    this.over = true;
    this.carrier.stop();
    closeQuietly(this.signal);
    const { peer } = this;
    if (peer) {
      peer.onCandidate = noop;
      peer.onOpen = noop;
      peer.onState = noop;
      peer.onMessage = noop;
      closeQuietly(peer);
    }
    this.records?.free();
    if (this.handshake) {
      this.handshake.rendezvous.free();
      this.handshake.free();
    }
  }
}
