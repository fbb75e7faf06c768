// Small stateless helpers that several page modules share; the page build
// bundles them into each module that uses them.
import { bestEffort } from './trace.js';

/** [Command] Hands an error the page cannot act on to the platform's error reporting. */
export function report(error) {
  if (typeof globalThis.reportError === 'function') globalThis.reportError(error);
  else console.error(error);
}

/** [Pure] Whether a value is an object and not null or a list. */
export const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);

/** [Pure] v held within lo..hi. */
export const clamp = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);

/** [Query] The page's own monotonic clock and timers, in the shape every module takes them. */
export const pageTimers = () => ({
  now: () => globalThis.performance.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (id) => globalThis.clearInterval(id),
});

/**
 * [Command] One timer that runs or not, over timers in pageTimers' shape:
 * start(fn, ms) replaces a running one, repeat(fn, ms) runs fn every ms,
 * stop() ends either, and active tells whether one runs. A timeout that fires
 * is no longer active when fn runs.
 */
export function timerSlot(timers) {
  let id = null;
  let every = false;
  const slot = {
    get active() {
      return id !== null;
    },
    start(fn, ms) {
      slot.stop();
      id = timers.setTimeout(() => {
        id = null;
        fn();
      }, ms);
    },
    repeat(fn, ms) {
      slot.stop();
      every = true;
      id = timers.setInterval(fn, ms);
    },
    stop() {
      if (id !== null) (every ? timers.clearInterval(id) : timers.clearTimeout(id));
      id = null;
      every = false;
    },
  };
  return slot;
}

/** [Command] Closes something whose close may throw (already closed, or gone); the close is best effort. */
export function closeQuietly(thing, ...args) {
  // a throw means already closed or closing: nothing is left to do
  bestEffort('a best-effort close', () => thing?.close(...args));
}
