// The input controller: this device's keyboard, mouse, pen, wheel, touch, soft
// keyboard and input-method input turned into the computer's input. Pointer
// moves go on the unordered mv channel, newest first; buttons, wheel steps, keys
// and text go as input batches on in. It also shows the computer's pointer image
// and, in trackpad mode, a cursor element, and turns pinch and two-finger pan
// into the local zoom.
import { CHANNELS } from '../core/core.js';
import { MAX, normalizePoint } from './view.js';
import { typedText, isImeKey, isPasteKey, editActions } from './keys.js';
import { WheelAccumulator } from './wheel.js';
import { xButton, pngSize, cursorStyles } from './cursor.js';

/** A one- or two-finger touch is a tap when it lasts under twice this without moving. */
export const TAP_MS = 250;
/** CSS px a finger may move from its start and still be a tap. */
export const TAP_SLOP = 10;
/** An unmoved finger held this long is a right click (direct mode). */
export const LONG_PRESS_MS = 550;
/** The trackpad cursor's travel per finger travel, in picture widths (or heights). */
export const TRACKPAD_SPEED = 1.6;
/** A pinch must change the fingers' distance by more than this (CSS px) to zoom. */
const PINCH_SLOP = 2;
const LEFT = 1;
const RIGHT = 3;
/** The mouse button number of each bit of a pointer event's buttons mask, lowest bit first. */
const MASK_BUTTONS = Object.freeze([0, 2, 1, 3, 4]);

/** [Pure] The X buttons that a pointer event's buttons mask holds, or null when it has no mask. */
export function xButtons(mask) {
  if (!Number.isInteger(mask) || mask < 0) return null;
  const held = new Set();
  MASK_BUTTONS.forEach((dom, bit) => {
    if (mask & (1 << bit)) held.add(xButton(dom));
  });
  return held;
}

const clampMax = (v) => (v < 0 ? 0 : v > MAX ? MAX : v);
const toCoord = (v) => clampMax(Math.round(Number(v) || 0));
const hypot = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);
const PAGE_FIELDS = 'input, textarea, select, .sheet';

// the look properties the cursor element takes for an image; cleared for its own circle look
const LOOK = ['width', 'height', 'margin-left', 'margin-top', 'border', 'border-radius', 'background-image', 'background-size', 'background-repeat'];

/** The page's own clock, timers and frame callbacks. */
const pageClock = (scope) => ({
  now: () => scope.performance.now(),
  setTimeout: (fn, ms) => scope.setTimeout(fn, ms),
  clearTimeout: (id) => scope.clearTimeout(id),
  requestFrame: (fn) => scope.requestAnimationFrame(fn),
  cancelFrame: (id) => scope.cancelAnimationFrame(id),
});

export class InputController {
  #o;
  #scope;
  #clock;
  #control;
  #mode;
  #heldKeys = []; // [{keysym, code}], in the order pressed
  #heldButtons = new Set();
  #pointerButtons = new Set(); // of the held buttons, those a mouse or pen pressed
  #pending = null;
  #frame = null;
  #wheel = new WheelAccumulator();
  #touches = new Map(); // pointer id -> {x, y, sx, sy, t0}
  #gesture = null;
  #cursor = { x: Math.round(MAX / 2), y: Math.round(MAX / 2) };
  #image = null;
  #fitted = null;
  #foreign = false;
  #unbind = [];
  #destroyed = false;

  /**
   * options: conn, core, surface (takes pointer, wheel and touch events),
   * picture (the canvas), pictureSize (gives the picture's own [width, height], the sink's,
   * or null; without it the canvas's pictureWidth, else its width),
   * sink (the hidden text field keyboards type into), cursor (the cursor element, may be
   * absent), view (the local zoom), mode ("direct" unless "trackpad"), control
   * (true unless false), onView, onPaste(text), tapFocus (true unless false),
   * scope (the page's global scope) and clock {now, setTimeout, clearTimeout,
   * requestFrame, cancelFrame}.
   */
  constructor(options) {
    const scope = options.scope ?? globalThis;
    this.#o = {
      onView: () => {},
      onPaste: () => {},
      ...options,
      tapFocus: options.tapFocus !== false,
    };
    this.#scope = scope;
    this.#clock = options.clock ?? pageClock(scope);
    this.#control = options.control !== false;
    this.#mode = options.mode === 'trackpad' ? 'trackpad' : 'direct';
    const { surface, sink } = this.#o;
    const on = (target, type, fn, opts) => {
      if (!target?.addEventListener) return;
      target.addEventListener(type, fn, opts);
      this.#unbind.push(() => target.removeEventListener(type, fn, opts));
    };
    on(surface, 'pointerdown', (e) => this.#pointerDown(e));
    on(surface, 'pointermove', (e) => this.#pointerMove(e));
    on(surface, 'pointerup', (e) => this.#pointerUp(e, false));
    on(surface, 'pointercancel', (e) => this.#pointerUp(e, true));
    on(surface, 'contextmenu', (e) => e.preventDefault());
    on(surface, 'wheel', (e) => this.#onWheel(e), { passive: false });
    on(scope, 'keydown', (e) => this.#onKey(e, true));
    on(scope, 'keyup', (e) => this.#onKey(e, false));
    on(scope, 'blur', () => this.releaseAll());
    // a page that went hidden never sees the releases of the keys held then
    on(scope.document, 'visibilitychange', () => {
      if (scope.document.visibilityState === 'hidden') this.releaseAll();
    });
    on(sink, 'beforeinput', (e) => this.#beforeInput(e));
    on(sink, 'compositionend', (e) => this.#compositionEnd(e));
    on(sink, 'paste', (e) => this.#onPaste(e));
    this.#resetSink();
    this.#showCursorElement();
  }

  /** [Query] The current mode, "direct" or "trackpad". */
  get mode() {
    return this.#mode;
  }

  /** [Query] A copy of the pointer's place in picture coordinates. */
  get cursor() {
    return { x: this.#cursor.x, y: this.#cursor.y };
  }

  /** [Command] "trackpad", anything else "direct". */
  setMode(mode) {
    this.#mode = mode === 'trackpad' ? 'trackpad' : 'direct';
    this.#showCursorElement();
  }

  /** [Command] The computer's pointer image ("cursor"): a png of "" hides it, no png keeps the one there is. */
  setCursor({ png, hotX = 0, hotY = 0 } = {}) {
    if (typeof png !== 'string') return;
    if (png === '') {
      this.#image = { png: '', hotX: 0, hotY: 0, width: 1, height: 1 };
    } else {
      const size = pngSize(png);
      if (!size) return;
      const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
      this.#image = { png, hotX: num(hotX), hotY: num(hotY), ...size };
    }
    this.#fitted = null;
    this.#fit();
  }

  /** [Command] The computer moved its pointer itself ("cursor.pos"). */
  moveCursor(x, y) {
    this.#cursor = { x: toCoord(x), y: toCoord(y) };
    this.#foreign = true;
    this.#showCursorElement();
  }

  /** [Command] One batch releasing every held key, then every held button at the cursor. */
  releaseAll() {
    const keys = this.#heldKeys.splice(0);
    const buttons = [...this.#heldButtons];
    this.#heldButtons.clear();
    this.#pointerButtons.clear();
    if (keys.length === 0 && buttons.length === 0) return;
    const { x, y } = this.#cursor;
    this.#batch((b) => {
      for (const k of keys) b.key(k.keysym, false, k.code);
      for (const button of buttons) b.button(button, false, x, y);
    });
  }

  /** [Command] Presses the modifiers and the key, then releases them in reverse order, in one batch. */
  tapKey(name, modifiers = []) {
    const syms = [...modifiers, name].map((n) => this.#o.core.keysym(n));
    if (syms.some((s) => s === null)) return;
    this.#batch((b) => {
      for (const s of syms) b.key(s, true, '');
      for (const s of [...syms].reverse()) b.key(s, false, '');
    });
  }

  /** [Command] Releases everything held, unbinds every listener and stops every timer. */
  destroy() {
    if (this.#destroyed) return;
    this.releaseAll();
    this.#destroyed = true;
    for (const off of this.#unbind.splice(0)) off();
    if (this.#frame !== null) this.#clock.cancelFrame(this.#frame);
    this.#frame = null;
    this.#pending = null;
    this.#endGesture();
    this.#touches.clear();
  }

  // ---- sending ---------------------------------------------------------------

  // One batch, filled by fill; freed and dropped when the core or the connection refuses it.
  #batch(fill, { moves = false } = {}) {
    if (!this.#control || this.#destroyed) return false;
    const { core, conn } = this.#o;
    let batch = null;
    try {
      batch = core.input();
      fill(batch);
      const payload = batch.finish();
      // a batch with a move places the pointer itself: an older move still
      // waiting for its frame must not land after it
      if (moves) this.#pending = null;
      return conn.input(payload) === true;
    } catch {
      batch?.free();
      return false;
    }
  }

  #move(x, y) {
    if (!this.#control || this.#destroyed) return;
    if (this.#foreign) {
      this.#foreign = false;
      this.#showCursorElement();
    }
    const { conn } = this.#o;
    if (conn.buffered(CHANNELS.mv) === 0) {
      this.#pending = null;
      this.#sendMove(x, y);
      return;
    }
    this.#pending = { x, y };
    if (this.#frame === null) {
      this.#frame = this.#clock.requestFrame(() => {
        this.#frame = null;
        const p = this.#pending;
        this.#pending = null;
        if (p && !this.#destroyed) this.#sendMove(p.x, p.y);
      });
    }
  }

  #sendMove(x, y) {
    try {
      this.#o.conn.move(x, y);
    } catch {
      // a refused move is dropped; the next one goes on
    }
  }

  #button(button, pressed, x, y) {
    if (pressed) this.#heldButtons.add(button);
    else {
      this.#heldButtons.delete(button);
      this.#pointerButtons.delete(button);
    }
    this.#batch((b) => b.move(x, y).button(button, pressed, x, y), { moves: true });
  }

  #click(button, x, y) {
    this.#button(button, true, x, y);
    this.#button(button, false, x, y);
  }

  #wheelSteps(step, x, y) {
    if (step) this.#batch((b) => b.move(x, y).wheel(step.dx, step.dy), { moves: true });
  }

  // ---- the pointer's look ----------------------------------------------------

  #box() {
    return this.#o.picture.getBoundingClientRect();
  }

  #pictureWidth() {
    const given = this.#o.pictureSize?.();
    if (given?.[0] > 0) return given[0];
    const p = this.#o.picture;
    return p.pictureWidth > 0 ? p.pictureWidth : p.width;
  }

  #point(e) {
    return normalizePoint(this.#box(), e.clientX, e.clientY);
  }

  // Makes the look again when the picture's scale changed since it was last made.
  #fit() {
    const image = this.#image;
    if (!image) return;
    const rect = this.#box();
    const pw = this.#pictureWidth();
    const scale = pw > 0 && rect.width > 0 ? rect.width / pw : 1;
    if (this.#fitted === scale) return;
    this.#fitted = scale;
    if (this.#control) {
      const style = this.#o.picture.style;
      for (const value of cursorStyles(image, scale)) style.cursor = value;
    }
    const el = this.#o.cursor;
    if (!el) return;
    for (const p of LOOK) el.style.removeProperty(p);
    if (!image.png) return;
    const k = scale;
    const px = (v) => `${v}px`;
    el.style.width = px(image.width * k);
    el.style.height = px(image.height * k);
    el.style.marginLeft = px(-Math.min(Math.max(image.hotX, 0), image.width - 1) * k);
    el.style.marginTop = px(-Math.min(Math.max(image.hotY, 0), image.height - 1) * k);
    el.style.border = 'none';
    el.style.borderRadius = '0';
    el.style.backgroundImage = `url("data:image/png;base64,${image.png}")`;
    el.style.backgroundSize = '100% 100%';
    el.style.backgroundRepeat = 'no-repeat';
  }

  // The look and the cursor element's place for the picture's current box, which a zoom or a layout may have moved.
  #refresh() {
    this.#fit();
    this.#showCursorElement();
  }

  // Shown in trackpad mode or while the computer's own move stands, at the cursor.
  #showCursorElement() {
    const el = this.#o.cursor;
    if (!el) return;
    const show = this.#mode === 'trackpad' || this.#foreign;
    el.hidden = !show;
    if (!show) return;
    const rect = this.#box();
    el.style.left = `${rect.left + (this.#cursor.x / MAX) * rect.width}px`;
    el.style.top = `${rect.top + (this.#cursor.y / MAX) * rect.height}px`;
  }

  // ---- mouse, pen and touch ----------------------------------------------------

  #pointerDown(e) {
    this.#refresh();
    e.preventDefault();
    try {
      this.#o.surface.setPointerCapture?.(e.pointerId);
    } catch {
      // a pointer that is already gone cannot be captured
    }
    if (e.pointerType === 'touch') {
      this.#touchDown(e);
      return;
    }
    this.#o.sink?.focus?.({ preventScroll: true });
    const p = this.#point(e);
    if (!p.inside) return;
    this.#cursor = { x: p.x, y: p.y };
    const button = xButton(e.button);
    if (button !== 0) this.#pointerPress(button, p);
    this.#chord(e, p);
  }

  #pointerMove(e) {
    this.#refresh();
    if (e.pointerType === 'touch') {
      this.#touchMove(e);
      return;
    }
    const p = this.#point(e);
    if (!p.inside && this.#heldButtons.size === 0) return;
    this.#cursor = { x: p.x, y: p.y };
    // a button batch carries its own move
    if (!this.#chord(e, p)) this.#move(p.x, p.y);
  }

  #pointerUp(e, cancelled) {
    this.#refresh();
    if (e.pointerType === 'touch') {
      this.#touchUp(e, cancelled);
      return;
    }
    const p = this.#point(e);
    const button = xButton(e.button);
    if (button !== 0 && this.#heldButtons.has(button)) this.#button(button, false, p.x, p.y);
    this.#chord(e, p);
  }

  #pointerPress(button, p) {
    this.#button(button, true, p.x, p.y);
    this.#pointerButtons.add(button);
  }

  // A button pressed or released while another is held comes as a move (or an
  // up) whose buttons mask changed, never as its own down or up: the computer
  // gets the difference between the mask and what this pointer holds. Presses
  // follow the mask only in a chord, so a drag that began outside the surface
  // presses nothing. Answers whether a button went.
  #chord(e, p) {
    if (this.#pointerButtons.size === 0) return false; // no chord: a plain move reads no mask
    const mask = xButtons(e.buttons);
    if (mask === null) return false;
    let sent = false;
    for (const b of [...this.#pointerButtons]) {
      if (mask.has(b)) continue;
      this.#button(b, false, p.x, p.y);
      sent = true;
    }
    for (const b of mask) {
      if (this.#heldButtons.has(b)) continue;
      this.#pointerPress(b, p);
      sent = true;
    }
    return sent;
  }

  #onWheel(e) {
    e.preventDefault();
    this.#refresh();
    // a trackpad's pinch comes as a wheel with Ctrl: ordinary steps for the computer
    if (!this.#control) return;
    const step = this.#wheel.add(e.deltaX, e.deltaY, e.deltaMode);
    if (!step) return;
    const p = this.#point(e);
    this.#wheelSteps(step, p.x, p.y);
  }

  #touchDown(e) {
    const now = this.#clock.now();
    this.#touches.set(e.pointerId, { x: e.clientX, y: e.clientY, sx: e.clientX, sy: e.clientY, t0: now });
    if (this.#touches.size === 1) {
      const g = { fingers: 1, id: e.pointerId, moved: false, pressed: false, done: false, t0: now, timer: null };
      g.timer = this.#clock.setTimeout(() => this.#longPress(g), LONG_PRESS_MS);
      this.#gesture = g;
    } else if (this.#touches.size === 2) {
      const g = this.#gesture;
      if (g?.fingers === 1) {
        this.#clock.clearTimeout(g.timer);
        if (g.pressed) this.#button(LEFT, false, this.#cursor.x, this.#cursor.y);
      }
      const [a, b] = [...this.#touches.values()];
      this.#gesture = { fingers: 2, moved: false, distance: hypot(a, b), mid: midpoint(a, b), t0: now };
    }
    // a third finger joins no gesture
  }

  #longPress(g) {
    g.timer = null;
    if (this.#gesture !== g || g.moved || g.done || this.#mode !== 'direct') return;
    const t = this.#touches.get(g.id);
    if (!t) return;
    const p = normalizePoint(this.#box(), t.sx, t.sy);
    this.#cursor = { x: p.x, y: p.y };
    this.#click(RIGHT, p.x, p.y);
    g.done = true;
  }

  #touchMove(e) {
    const t = this.#touches.get(e.pointerId);
    if (!t) return;
    e.preventDefault();
    const dx = e.clientX - t.x;
    const dy = e.clientY - t.y;
    t.x = e.clientX;
    t.y = e.clientY;
    const g = this.#gesture;
    if (g?.fingers === 1 && g.id === e.pointerId) this.#oneFingerMove(g, t, dx, dy);
    else if (g?.fingers === 2 && this.#touches.size === 2) this.#twoFingerMove(g);
  }

  #oneFingerMove(g, t, dx, dy) {
    if (!g.moved && Math.hypot(t.x - t.sx, t.y - t.sy) <= TAP_SLOP) return;
    if (!g.moved) {
      g.moved = true;
      if (g.timer !== null) this.#clock.clearTimeout(g.timer);
      g.timer = null;
    }
    const rect = this.#box();
    if (this.#mode === 'direct') {
      const p = normalizePoint(rect, t.x, t.y);
      this.#cursor = { x: p.x, y: p.y };
      if (!g.pressed) {
        g.pressed = true;
        const s = normalizePoint(rect, t.sx, t.sy);
        this.#button(LEFT, true, s.x, s.y);
      }
      this.#move(p.x, p.y);
      return;
    }
    const c = this.#cursor;
    this.#cursor = {
      x: clampMax(Math.round(c.x + (dx * TRACKPAD_SPEED * MAX) / Math.max(1, rect.width))),
      y: clampMax(Math.round(c.y + (dy * TRACKPAD_SPEED * MAX) / Math.max(1, rect.height))),
    };
    this.#showCursorElement();
    this.#move(this.#cursor.x, this.#cursor.y);
  }

  #twoFingerMove(g) {
    const [a, b] = [...this.#touches.values()];
    const distance = hypot(a, b);
    const mid = midpoint(a, b);
    const view = this.#o.view;
    if (view && Math.abs(distance - g.distance) > PINCH_SLOP && g.distance > 0) {
      g.moved = true;
      // around the picture's own untransformed top left, the origin of its transform
      const rect = this.#box();
      view.zoomAt(distance / g.distance, mid.x, mid.y, rect.left - view.tx, rect.top - view.ty);
      g.distance = distance;
      this.#o.onView();
    }
    const mdx = mid.x - g.mid.x;
    const mdy = mid.y - g.mid.y;
    g.mid = mid;
    if (mdx === 0 && mdy === 0) return;
    g.moved = true;
    if (view && view.scale !== 1) {
      view.pan(mdx, mdy);
      this.#o.onView();
    } else if (this.#control) {
      // the content follows the fingers
      this.#wheelSteps(this.#wheel.add(-mdx, -mdy, 0), this.#cursor.x, this.#cursor.y);
    }
  }

  #touchUp(e, cancelled) {
    const t = this.#touches.get(e.pointerId);
    if (!t) return;
    this.#touches.delete(e.pointerId);
    const g = this.#gesture;
    const now = this.#clock.now();
    if (g?.fingers === 1 && g.id === e.pointerId) {
      if (g.timer !== null) this.#clock.clearTimeout(g.timer);
      g.timer = null;
      const c = this.#cursor;
      if (g.done || cancelled) {
        if (g.pressed) this.#button(LEFT, false, c.x, c.y);
      } else if (g.pressed) {
        if (this.#mode === 'direct') {
          const p = normalizePoint(this.#box(), e.clientX, e.clientY);
          this.#cursor = { x: p.x, y: p.y };
          this.#button(LEFT, false, p.x, p.y);
        } else this.#button(LEFT, false, c.x, c.y);
      } else if (!g.moved && now - g.t0 < 2 * TAP_MS) {
        if (this.#mode === 'direct') {
          const p = normalizePoint(this.#box(), t.sx, t.sy);
          this.#cursor = { x: p.x, y: p.y };
        }
        this.#click(LEFT, this.#cursor.x, this.#cursor.y);
      }
      if (this.#o.tapFocus) this.#o.sink?.focus?.({ preventScroll: true });
    } else if (g?.fingers === 2 && this.#touches.size === 0) {
      // A cancel means the platform took the touches (a system gesture, the
      // page losing them), not that the person tapped: as with one finger, it clicks nothing.
      if (!g.moved && !cancelled && now - g.t0 < 2 * TAP_MS) this.#click(RIGHT, this.#cursor.x, this.#cursor.y);
    }
    if (this.#touches.size === 0) this.#endGesture();
  }

  #endGesture() {
    const g = this.#gesture;
    if (g?.timer != null) this.#clock.clearTimeout(g.timer);
    this.#gesture = null;
  }

  // ---- keys and the keyboard sink ---------------------------------------------

  #onKey(e, down) {
    if (!this.#control) return;
    const target = e.target;
    if (target && target !== this.#o.sink && typeof target.closest === 'function' && target.closest(PAGE_FIELDS)) return;
    if (isImeKey(e)) return;
    if (down && isPasteKey(e)) return;
    if (down) {
      const text = typedText(e);
      if (text !== null) {
        e.preventDefault();
        this.#text(text);
        return;
      }
    }
    const keysym = this.#o.core.keysym(e.key);
    if (keysym === null) return;
    e.preventDefault();
    const code = typeof e.code === 'string' ? e.code : '';
    const held = this.#heldKeys;
    if (down) {
      const at = held.findIndex((k) => k.keysym === keysym);
      if (e.repeat === true && at < 0) return;
      if (at < 0) held.push({ keysym, code });
      this.#batch((b) => b.key(keysym, true, code));
      return;
    }
    // the key's name may change while it is held (Shift let go first): its code still names it
    let at = held.findIndex((k) => k.keysym === keysym);
    if (at < 0 && code !== '') at = held.findIndex((k) => k.code === code);
    if (at < 0) return;
    const [key] = held.splice(at, 1);
    this.#batch((b) => b.key(key.keysym, false, code || key.code));
  }

  #text(text) {
    this.#batch((b) => b.text(text));
  }

  #beforeInput(e) {
    if (e.isComposing === true || e.inputType === 'insertCompositionText') return;
    e.preventDefault();
    for (const action of editActions(e.inputType, e.data)) {
      if (action.text !== undefined) this.#text(action.text);
      else this.tapKey(action.tap);
    }
    this.#resetSink();
  }

  #compositionEnd(e) {
    if (typeof e.data === 'string' && e.data !== '') this.#text(e.data);
    this.#resetSink();
  }

  #onPaste(e) {
    e.preventDefault();
    if (!this.#control) return;
    const text = e.clipboardData?.getData?.('text/plain') ?? '';
    if (text !== '') this.#o.onPaste(text);
  }

  // Two blanks with the caret after them, so a soft keyboard's Backspace always has something to delete.
  #resetSink() {
    const sink = this.#o.sink;
    if (!sink) return;
    sink.value = '  ';
    try {
      sink.setSelectionRange(2, 2);
    } catch {
      // a sink that cannot take a selection yet is left so
    }
  }
}

const midpoint = (a, b) => ({ x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 });
