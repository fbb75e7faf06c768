// The one sink of the failures the page keeps quiet for the person: a best-effort
// close, a write whose loss changes nothing, a platform call that may refuse. A
// debug build logs each with where it happened; a release build drops them.
import { DEBUG } from '../version.js';

const toConsole = (where, error) => console.debug(`quiet failure: ${where}`, error);
let sink = DEBUG ? toConsole : null;

/** [Command] A failure the person is not told of: logged in a debug build, else dropped. where names the step. */
export function trace(where, error) {
  if (!sink) return;
  try {
    sink(where, error);
  } catch {
    // the log must never break the step it reports on
  }
}

/** [Command] Runs a step whose failure changes nothing for the person: a throw is traced, never thrown. */
export function bestEffort(where, fn) {
  try {
    fn();
  } catch (e) {
    trace(where, e);
  }
}

/**
 * [Command] bestEffort for a step that may answer a promise: answers a promise
 * of its result, or of undefined once a throw or a rejection was traced.
 */
export function bestEffortAsync(where, fn) {
  try {
    return Promise.resolve(fn()).catch(traceAs(where));
  } catch (e) {
    trace(where, e);
    return Promise.resolve();
  }
}

/** [Pure] trace as a rejection handler: promise.catch(traceAs('where')). */
export const traceAs = (where) => (error) => trace(where, error);

/** [Command] Sends every later trace to fn (null drops them); answers the sink before. For tests. */
export function traceTo(fn) {
  const before = sink;
  sink = typeof fn === 'function' ? fn : null;
  return before;
}
