// Wheel travel in notches of 120, with the fractions carried between events so
// that slow trackpad scrolls are never rounded away.
import { WHEEL_NOTCH as NOTCH } from '../core/core.js';

/** Pixels of wheel travel per notch. */
export const WHEEL_PIXELS_PER_NOTCH = 100;
// notch units per delta, by the event's delta mode: pixels, lines, pages
const PER_MODE = Object.freeze([NOTCH / WHEEL_PIXELS_PER_NOTCH, NOTCH / 3, NOTCH * 3]);
const NUDGE = 1e-6;

const whole = (sum) => Math.trunc(sum + Math.sign(sum) * NUDGE) + 0; // + 0: never negative zero
const step = (v) => Math.max(-32768, Math.min(32767, v));

export class WheelAccumulator {
  #x = 0;
  #y = 0;

  /** [Command] Adds one event's deltas; answers the whole steps {dx, dy} it completes, or null. */
  add(deltaX, deltaY, deltaMode = 0) {
    const per = PER_MODE[deltaMode] ?? PER_MODE[0];
    const ax = Number.isFinite(deltaX) ? deltaX * per : 0;
    const ay = Number.isFinite(deltaY) ? deltaY * per : 0;
    this.#x += ax;
    this.#y += ay;
    const dx = whole(this.#x);
    const dy = whole(this.#y);
    this.#x -= dx;
    this.#y -= dy;
    if (dx === 0 && dy === 0) return null;
    return { dx: step(dx), dy: step(dy) };
  }
}
