// One live session after the handshake: every payload the page sends is sealed
// into a record on its channel, and every record that arrives is opened before
// anything acts on it. The connection acts itself on the messages that end the
// session or shape its timing, runs video through the reassembler and the repair
// hold, reports losses to the computer, watches the carrier, and ends once.
import { CHANNELS, KIND } from '../core/core.js';
import { failureCode, faultCode } from './failures.js';
import { carrierWatch } from './carrier-watch.js';
import { report, isObject, pageTimers, closeQuietly, timerSlot } from '../shared/helpers.js';
import { KeyAsks } from './key-asks.js';

export { pageTimers };

/** A unit that waited for its resent shards is shown within this of the one before it. */
export const REPAIR_GAP_MS = 175;
/** How far back the link's own delay is looked for. */
export const LINK_WINDOW_MS = 2000;
/** A falling hold sheds 1 ms per this many ms. */
export const HOLD_DRAIN = 8;
/** How long a live session's carrier may stay "disconnected". */
export const DISCONNECTED_GRACE_MS = 5000;
/** The peer closes this long after the end, so that a last record (the bye) leaves first. */
export const PEER_CLOSE_DELAY_MS = 50;

/** The lowest frame rate a computer streams at, frames/s (the view request asks 1 to 240); a lower one named is taken as this. */
export const MIN_FPS = 1;
/** The highest frame rate a computer streams at, frames/s; a higher one named is taken as this. */
export const MAX_FPS = 240;
/** The largest repair delay the reassembler measures, ms (its lost-to-key cap): a larger one sets no larger hold. */
export const REPAIR_MAX_MS = 600;
/** The frame rate taken when a stream names none, frames/s. */
const DEFAULT_FPS = 60;

/** [Pure] A stream's frame rate as the page uses it: a missing, zero or unreadable rate is 60; others are kept within MIN_FPS..MAX_FPS. */
export function streamFps(value) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return DEFAULT_FPS;
  return Math.min(MAX_FPS, Math.max(MIN_FPS, value));
}

const lenient = new TextDecoder('utf-8');

/**
 * The repair hold: how long past the link's own delay a unit waits before it
 * goes to the picture, so that a repair's freeze is spread over the pictures
 * around it instead of showing as one long gap.
 */
export class UnitHold {
  // [time, delay] of the last LINK_WINDOW_MS, kept as a monotonic queue: each
  // entry's delay is below every later one's, so the front is the least delay.
  #low = [];
  #head = 0;
  #hold = 0;
  #at = 0;
  #frameMs = 1000 / DEFAULT_FPS;
  #repairMs = 0;

  /** [Command] The stream's frame rate (`streamFps`): the frame time is at most 1000 / MIN_FPS ms. */
  set fps(value) {
    this.#frameMs = 1000 / streamFps(value);
  }

  /** [Query] The repair delay seen of late, ms; 0 when none. */
  get repairMs() {
    return this.#repairMs;
  }

  /**
   * [Command] Sets the repair delay; what the reassembler cannot have measured is
   * bounded, so no hold exceeds REPAIR_MAX_MS plus one frame time less REPAIR_GAP_MS.
   */
  set repairMs(value) {
    this.#repairMs = typeof value === 'number' && value > 0 ? Math.min(REPAIR_MAX_MS, value) : 0;
  }

  /** [Query] The hold now, ms. */
  get holdMs() {
    return this.#hold;
  }

  /** [Command] The time on this device's clock (ms) at which a unit captured at captureMs goes to the picture. */
  due(captureMs, now) {
    const delay = now - captureMs;
    const q = this.#low;
    while (q.length > this.#head && q[q.length - 1][1] >= delay) q.pop();
    q.push([now, delay]);
    while (q[this.#head][0] < now - LINK_WINDOW_MS) this.#head++;
    if (this.#head > 64 && this.#head * 2 > q.length) {
      q.splice(0, this.#head);
      this.#head = 0;
    }
    const low = q[this.#head][1];
    const repair = this.repairMs;
    const target = repair > 0 ? Math.max(0, repair + this.#frameMs - REPAIR_GAP_MS) : 0;
    this.#hold = Math.max(target, this.#hold - (now - this.#at) / HOLD_DRAIN);
    this.#at = now;
    return captureMs + low + this.#hold;
  }
}

/** A live session's sealed traffic on the five channels. Made by the dial. */
export class Connection {
  bytesIn = 0;
  bytesOut = 0;
  #core;
  #peer;
  #records;
  #reassembler;
  #onEvent;
  #timers;
  #hold = new UnitHold();
  #queue = []; // [due ms, unit], in arrival order
  #held = null; // early records, until the first turn
  #heldTimer = null;
  #repairTimer = null;
  #dueTimer = null;
  #carrierWatch;
  #keyAsks = new KeyAsks(); // outstanding while the reassembler drops units after a loss
  #keyTimer;
  #ended = false;

  constructor({ core, peer, records, welcome = null, stored = null, updated = null, onEvent, early = [], repair = true, timers }) {
    this.#core = core;
    this.#peer = peer;
    this.#records = records;
    this.#onEvent = typeof onEvent === 'function' ? onEvent : () => {};
    this.#timers = timers ?? pageTimers();
    this.#keyTimer = timerSlot(this.#timers);
    this.welcome = welcome;
    this.stored = stored;
    this.updated = updated ?? null;
    try {
      this.#reassembler = core.reassembler({ repair: repair !== false });
    } catch (e) {
      // the connection owns the peer and the records from here: nothing may leak
      records.free();
      closeQuietly(peer);
      throw e;
    }

    peer.onMessage = (channel, bytes) => {
      if (this.#held) this.#held.push([channel, bytes]);
      else this.#receive(channel, bytes);
    };
    this.#carrierWatch = carrierWatch({
      timers: this.#timers,
      graceMs: DISCONNECTED_GRACE_MS,
      codes: { failed: 'lost', closed: 'lost', disconnected: 'lost' },
      end: (code) => this.#end(code),
    });
    peer.onState = (state) => this.#carrier(state);
    peer.onDrain = (channel) => {
      if (!this.#ended && channel === CHANNELS.file) this.#emit({ t: 'file-drain' });
    };

    if (early.length > 0) {
      // What came right after the reply opens first, on the next turn: once the
      // dial's caller holds the connection and before anything that came later.
      this.#held = [...early];
      this.#heldTimer = this.#timers.setTimeout(() => {
        this.#heldTimer = null;
        const held = this.#held;
        this.#held = null;
        for (const [channel, bytes] of held) this.#receive(channel, bytes);
      }, 0);
    }
  }

  /** [Query] true until the session ended. */
  get open() {
    return !this.#ended;
  }

  /** [Query] The repair hold now, ms. */
  get holdMs() {
    return this.#hold.holdMs;
  }

  /** [Command] A control message on ctl. */
  control(message) {
    // with no stream wanted, no key frame is awaited: the next view starts with one
    if (message?.t === 'unview') this.#stopKeyAsks();
    return this.#send(CHANNELS.ctl, KIND.control, JSON.stringify(message));
  }

  /** [Command] One input batch on in. */
  input(payload) {
    return this.#send(CHANNELS.in, KIND.input, payload);
  }

  /** [Command] A pointer move on mv, x and y in 0..65535. */
  move(x, y) {
    if (this.#ended) return false;
    let payload;
    try {
      payload = this.#core.move(x, y);
    } catch (e) {
      if (this.#fault(e)) return false;
      throw e;
    }
    return this.#send(CHANNELS.mv, KIND.move, payload);
  }

  /** [Command] One microphone packet's payload on mv. */
  audioOut(payload) {
    return this.#send(CHANNELS.mv, KIND.audio, payload);
  }

  /** [Command] One file chunk's payload on file. */
  fileChunk(payload) {
    return this.#send(CHANNELS.file, KIND.file, payload);
  }

  /** [Query] The bytes the carrier holds for a channel and has not sent yet. */
  buffered(channel) {
    return this.#peer.buffered(channel);
  }

  /** [Query] The carrier's path: "direct", "relay" or "". */
  path() {
    return this.#peer.path();
  }

  /** [Command] Ends the session with reason after sending its bye; does nothing once ended. */
  close(reason = 'user') {
    if (this.#ended) return;
    try {
      const record = this.#records.sealControl({ t: 'bye', reason });
      this.bytesOut += record.length;
      this.#peer.send(CHANNELS.ctl, record);
    } catch {
      // the session ends with the person's reason whether or not the bye got out
    }
    this.#end(reason);
  }

  #send(channel, kind, payload) {
    if (this.#ended) return false;
    let record;
    try {
      record = this.#records.seal(channel, kind, payload);
    } catch (e) {
      if (this.#fault(e)) return false;
      throw e; // a refusal of the core reaches the caller
    }
    this.bytesOut += record.length;
    try {
      this.#peer.send(channel, record);
    } catch {
      this.#end('lost');
      return false;
    }
    return true;
  }

  // A core call that failed with anything but the core's refusal ends the
  // session: true when it did.
  #fault(error) {
    const code = faultCode(error);
    if (code === null) return false;
    report(error);
    this.#end(code);
    return true;
  }

  #emit(event) {
    try {
      this.#onEvent(event);
    } catch (e) {
      // a failing handler of the page must not stall the connection's own steps
      report(e);
    }
  }

  #receive(channel, bytes) {
    if (this.#ended) return;
    this.bytesIn += bytes.byteLength ?? bytes.length;
    let opened;
    try {
      opened = this.#records.open(channel, bytes);
    } catch (e) {
      // nothing unauthenticated is ever acted on
      if (!this.#fault(e)) this.#end(failureCode(e));
      return;
    }
    const { kind, payload } = opened;
    if (kind === KIND.control) this.#controlIn(payload);
    else if (kind === KIND.video) this.#videoIn(payload);
    else if (kind === KIND.audio) this.#audioIn(payload);
  }

  #controlIn(payload) {
    let message;
    try {
      message = JSON.parse(lenient.decode(payload));
    } catch {
      return;
    }
    if (!isObject(message)) return;
    if (message.t === 'revoked') {
      this.#end('revoked');
      return;
    }
    if (message.t === 'bye') {
      // an empty reason names no way of ending: it reads as a bye without one
      this.#end(typeof message.reason === 'string' && message.reason !== '' ? message.reason : 'lost');
      return;
    }
    if (message.t === 'video.started') this.#hold.fps = message.fps;
    this.#emit({ t: 'control', message });
  }

  #videoIn(payload) {
    const reassembler = this.#reassembler;
    this.#videoPath((now) => reassembler.push(payload, now));
    if (this.#ended) return;
    let loss;
    try {
      loss = reassembler.loss();
    } catch (e) {
      if (!this.#fault(e)) report(e);
      return;
    }
    if (loss) {
      const { received, lost, rebuilt, runs, through, units } = loss;
      this.#sendControl({ t: 'video.loss', received, lost, rebuilt, runs, through, units });
    }
  }

  // A control message of the connection's own: a refusal of the carrier ends the session inside.
  #sendControl(message) {
    try {
      this.control(message);
    } catch (e) {
      report(e);
    }
  }

  #videoPath(first) {
    this.#stopRepair();
    const reassembler = this.#reassembler;
    const now = this.#timers.now();
    const units = [];
    let gaveUp = false;
    try {
      let unit = first(now);
      if (unit) units.push(unit);
      while ((unit = reassembler.next(now))) units.push(unit);
    } catch (e) {
      // a unit given up as lost, or a refused fragment: the decoder needs a key
      // frame; anything else stopped the core
      if (this.#fault(e)) return;
      gaveUp = true;
    }
    // a key unit ends the reassembler's drop; a give-up after it starts another
    if (units.some((u) => u.key)) this.#keyCame(now);
    if (gaveUp) this.#askKey(now);
    if (this.#ended) return;
    const hold = this.#hold;
    let wait;
    try {
      // before any of these units is timed: the hold rises inside the repair's freeze
      hold.repairMs = reassembler.repairMs(now);
      for (const unit of units) this.#queue.push([hold.due(unit.timestampUs / 1000, now), unit]);
      wait = reassembler.waitMs(now);
    } catch (e) {
      if (!this.#fault(e)) report(e);
      return;
    }
    if (wait > 0) {
      this.#repairTimer = this.#timers.setTimeout(() => {
        this.#repairTimer = null;
        if (!this.#ended) this.#videoPath((t) => reassembler.next(t));
      }, wait);
    }
    this.#pictureStep();
  }

  #pictureStep() {
    if (this.#dueTimer !== null) this.#timers.clearTimeout(this.#dueTimer);
    this.#dueTimer = null;
    const now = this.#timers.now();
    const queue = this.#queue;
    // units leave in arrival order: one whose time came waits behind an earlier one
    while (!this.#ended && queue.length > 0 && queue[0][0] <= now) this.#emit({ t: 'video', au: queue.shift()[1] });
    if (!this.#ended && queue.length > 0) {
      this.#dueTimer = this.#timers.setTimeout(() => {
        this.#dueTimer = null;
        this.#pictureStep();
      }, queue[0][0] - now);
    }
  }

  #audioIn(payload) {
    let packet;
    try {
      packet = this.#core.audioPacket(payload);
    } catch (e) {
      this.#fault(e);
      return; // a payload that does not read: silence in its place
    }
    this.#emit({ t: 'audio', packet });
  }

  #carrier(state) {
    if (!this.#ended) this.#carrierWatch.state(state);
  }

  #stopRepair() {
    if (this.#repairTimer !== null) this.#timers.clearTimeout(this.#repairTimer);
    this.#repairTimer = null;
  }

  // Asks for a key frame now, and again at the pace of key-frame asks while the
  // reassembler drops every unit: no unit reaches the sink then, so only this
  // layer sees the silence.
  #askKey(now) {
    this.#keyAsks.asked(now);
    this.#sendControl({ t: 'keyframe' });
    if (!this.#ended) this.#armKeyAsk(now);
  }

  #armKeyAsk(now) {
    this.#keyTimer.start(() => {
      if (!this.#ended && this.#keyAsks.outstanding) this.#askKey(this.#timers.now());
    }, this.#keyAsks.againInMs(now));
  }

  #keyCame(now) {
    this.#keyAsks.answered(now);
    this.#stopKeyAsks();
  }

  #stopKeyAsks() {
    this.#keyAsks.forget();
    this.#keyTimer.stop();
  }

  #end(code) {
    if (this.#ended) return;
    this.#ended = true;
    const timers = this.#timers;
    this.#carrierWatch.stop();
    this.#stopRepair();
    this.#stopKeyAsks();
    if (this.#dueTimer !== null) timers.clearTimeout(this.#dueTimer);
    this.#dueTimer = null;
    if (this.#heldTimer !== null) timers.clearTimeout(this.#heldTimer);
    this.#heldTimer = null;
    this.#held = null;
    this.#queue.length = 0;
    const peer = this.#peer;
    peer.onMessage = () => {};
    peer.onState = () => {};
    peer.onDrain = () => {};
    timers.setTimeout(() => closeQuietly(peer), PEER_CLOSE_DELAY_MS);
    this.#records.free();
    this.#reassembler.free();
    this.#emit({ t: 'closed', code });
  }
}
