// Every end of a dial or a session is one failure code: a lower-case word. This
// module reads the code of any error, turns a code into the words the person
// reads, says which codes a new dial may cure and when to dial again, stores a
// new pairing only once its link has lived, and reads the computer's appearance.

import { WireError } from '../core/core.js';
import { pageTimers, timerSlot } from '../shared/helpers.js';

/** The codes that a new dial may cure. */
export const RECONNECTABLE = Object.freeze([
  'lost',
  'peer_failed',
  'host_closed',
  'host_offline',
  'rendezvous_unreachable',
  'rendezvous_timeout',
  'rendezvous_closed',
]);
/** The waits before each dial again of one run of losses. */
export const RECONNECT_DELAYS_MS = Object.freeze([1000, 2000, 4000, 8000]);
/** A session open this long gives its loss a whole new run. */
export const RECONNECT_STABLE_MS = 30000;
/** How long a new pairing's link must live, when the computer sent nothing first. */
export const PAIR_KEEP_MS = 2000;

const LOST_WORDS = 'The connection to the computer was lost.';
const NOT_RUNNING = 'The computer did not answer. Check that Norvo OS is running with remote control on.';
const CODE_USED = 'This code has expired or was already used. Show a new code on the computer.';
const NOT_THIS = 'This is not the Norvo OS that showed the code.';

const WORDS = Object.freeze({
  bad_signature: NOT_THIS,
  bad_mac: NOT_THIS,
  code_expired: CODE_USED,
  unknown_code: CODE_USED,
  code_taken: 'This code was already used by another device. Make a new one on the computer.',
  revoked: 'This device was removed from Norvo OS. Pair it again to use it.',
  unknown_device: 'This computer does not know this device any more. Pair it again.',
  replaced: 'Another device took over.',
  off: 'Remote control was turned off on the computer.',
  disconnected: 'The person at the computer ended the session.',
  scope: 'The computer changed what this device may do.',
  rendezvous_unreachable: "The connection service cannot be reached. Check this device's network.",
  rendezvous_timeout: NOT_RUNNING,
  host_offline: NOT_RUNNING,
  peer_failed: 'No network path to the computer was found.',
  version: 'This app and Norvo OS speak different versions. Update the older one.',
  malformed: 'This is not a valid Norvo OS code. Show a new code on the computer.',
  rate_limited: 'Too many tries. Wait a minute, then try again.',
  refused: 'The connection service refused this device.',
  user: 'Disconnected.',
  lost: LOST_WORDS,
  host_closed: LOST_WORDS,
  rendezvous_closed: LOST_WORDS,
});

/** An end of a dial or session that carries its failure code; the message is the code. */
export class SessionFailure extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}
SessionFailure.prototype.name = 'SessionFailure';

/** [Pure] The error's code when that is text, else "lost". */
export function failureCode(error) {
  const code = error !== null && (typeof error === 'object' || typeof error === 'function') ? error.code : undefined;
  return typeof code === 'string' ? code : 'lost';
}

/**
 * [Pure] How a failed call into the core ends: null when the core refused its
 * input (a WireError: the input is dropped and the session goes on), else the
 * failure code that ends the session. Anything else is a trap, after which the
 * instance's state is undefined: the page dials again only with a fresh core
 * (usableCore in core/core.js). A step that also runs other code (a platform
 * decoder, whose own errors are no trap) passes its core: then only a core that
 * stopped ends the session.
 */
export function faultCode(error, core = null) {
  if (error instanceof WireError) return null;
  if (core !== null && core.stopped !== true) return null;
  return 'lost';
}

/** [Pure] The words the person reads for a code; a code without words of its own reads as a lost connection. */
export function failureWords(code) {
  return typeof code === 'string' && Object.hasOwn(WORDS, code) ? WORDS[code] : LOST_WORDS;
}

/**
 * [Pure] The next automatic dial of a run of losses, {attempt, delayMs}, or null.
 * attempt: the reconnects already made in this run; openMs: how long the session
 * that ended was open, or null when its dial failed.
 */
export function reconnectPlan({ code, attempt = 0, openMs = null } = {}) {
  if (!RECONNECTABLE.includes(code)) return null;
  const made = Number.isInteger(attempt) && attempt > 0 ? attempt : 0;
  const open = typeof openMs === 'number' && !Number.isNaN(openMs) ? openMs : null;
  // a first Connect that fails is told at once: no run of losses has begun
  if (open === null && made === 0) return null;
  const count = open !== null && open >= RECONNECT_STABLE_MS ? 0 : made;
  if (count >= RECONNECT_DELAYS_MS.length) return null;
  return Object.freeze({ attempt: count + 1, delayMs: RECONNECT_DELAYS_MS[count] });
}

const LIVING = new Set(['control', 'video', 'audio']);

/**
 * [Command] Stores a new pairing only once its link has lived: keep() runs once,
 * at the first record from the computer, after delayMs, or at an end other than
 * "lost" and "unknown_code", which mean another device won the code and read
 * "code_taken".
 */
export function keepWhenLived(keep, { delayMs = PAIR_KEEP_MS, timers = pageTimers() } = {}) {
  let pending = true;
  const timer = timerSlot(timers);
  const stop = () => timer.stop();
  const run = () => {
    if (!pending) return;
    pending = false;
    stop();
    keep();
  };

  timer.start(run, delayMs);

  return {
    get pending() {
      return pending;
    },
    event(event) {
      if (pending && event && LIVING.has(event.t)) run();
    },
    ended(code) {
      if (pending && (code === 'lost' || code === 'unknown_code')) {
        pending = false;
        stop();
        return 'code_taken';
      }
      run();
      return code;
    },
  };
}

/** [Pure] The computer's appearance object from the welcome's appearance text, or null. */
export function parseAppearance(text) {
  if (typeof text !== 'string' || text === '') return null;
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
}
