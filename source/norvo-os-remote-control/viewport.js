// The view area: the area the picture fills on this device, sent to the
// computer so it lays its window out at that shape; the fitting of the picture's
// box in it; and the page's full screen.
import { timerSlot } from './shared/helpers.js';

/** A changed area is sent once it held still this long. */
export const VIEWPORT_DEBOUNCE_MS = 150;
/** A picture box within this share of its area on both sides fills the area exactly. */
export const FILL_SNAP = 0.02;

const whole = (v) => Math.max(0, Math.round(Number(v) || 0));

/** [Pure] The "viewport" message of an area {width, height} in CSS px at a device pixel ratio. */
export function viewportMessage(area, scale = 1) {
  if (!area) return { t: 'viewport', width: 0, height: 0, scale: 1 };
  const ratio = Number.isFinite(scale) && scale > 0 ? scale : 1;
  return { t: 'viewport', width: whole(area.width), height: whole(area.height), scale: Math.round(ratio * 100) / 100 };
}

/**
 * Sends the view area, debounced: area() reads it in CSS px, send(message)
 * carries it. changed() restarts the wait; send(force) sends now (an area that
 * did not change goes again only when forced); close() stops it for good.
 */
export class ViewportSender {
  #area;
  #send;
  #scope;
  #debounceMs;
  #wait;
  #last = null;
  #closed = false;

  constructor({ area, send, scope = globalThis, debounceMs = VIEWPORT_DEBOUNCE_MS }) {
    this.#area = area;
    this.#send = send;
    this.#scope = scope;
    this.#debounceMs = debounceMs;
    this.#wait = timerSlot(scope);
  }

  /** [Command] The area may have changed: it goes once it held still. */
  changed() {
    if (this.#closed) return;
    this.#wait.start(() => this.send(), this.#debounceMs);
  }

  /** [Command] Sends the area now; answers whether it went. */
  send(force = false) {
    this.#cancel();
    if (this.#closed) return false;
    const message = viewportMessage(this.#area(), this.#scope.devicePixelRatio);
    if (message.width === 0 || message.height === 0) return false;
    const text = JSON.stringify(message);
    if (!force && text === this.#last) return false;
    if (this.#send(message) === false) return false;
    this.#last = text;
    return true;
  }

  /** [Command] Nothing more is sent. */
  close() {
    this.#closed = true;
    this.#cancel();
  }

  #cancel() {
    this.#wait.stop();
  }
}

/**
 * [Pure] The picture's box {left, top, width, height} in whole CSS px in an
 * area of width x height for a picture of pw x ph pixels: fitted with its shape
 * kept and centred, or the whole area when it comes within 2 % of it.
 */
export function pictureBox(width, height, pw, ph) {
  if (!(pw > 0 && ph > 0) || !(width > 0 && height > 0)) return { left: 0, top: 0, width: Math.max(0, width), height: Math.max(0, height) };
  const s = Math.min(width / pw, height / ph);
  let w = Math.round(pw * s);
  let h = Math.round(ph * s);
  if (Math.abs(w - width) <= FILL_SNAP * width && Math.abs(h - height) <= FILL_SNAP * height) {
    w = width;
    h = height;
  }
  return { left: Math.round((width - w) / 2), top: Math.round((height - h) / 2), width: w, height: h };
}

/**
 * [Query] The page's full screen, or null where the browser gives the page
 * none: {on, toggle(), watch(fn) -> stop}.
 */
export function fullScreen(document = globalThis.document) {
  if (!document?.fullscreenEnabled) return null;
  return {
    get on() {
      return document.fullscreenElement != null;
    },
    toggle() {
      if (document.fullscreenElement != null) return document.exitFullscreen();
      return document.documentElement.requestFullscreen({ navigationUI: 'hide' });
    },
    watch(fn) {
      const listener = () => fn();
      document.addEventListener('fullscreenchange', listener);
      return () => document.removeEventListener('fullscreenchange', listener);
    },
  };
}
