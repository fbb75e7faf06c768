// Small stateless helpers that several page modules share; the page build
// bundles them into each module that uses them.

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
