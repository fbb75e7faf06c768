// The phone shell: on a phone the session follows the visual viewport, stays
// above the on-screen keyboard and under a toolbar at the top, and opens this
// device's keyboard for the computer's focused text field.
import { timerSlot } from './shared/helpers.js';

/** After the computer focuses a text field, the keyboard gets this long to come up before the hint shows. */
export const KEYBOARD_WAIT_MS = 600;
/** The visual viewport this much shorter than its tallest in the orientation means the keyboard is up. */
export const KEYBOARD_MIN_PX = 120;
const PHONE_SIDE = 600;

const MODES = new Set(['text', 'search', 'email', 'url', 'tel', 'numeric', 'decimal', 'none']);
const ENTERS = new Set(['enter', 'send', 'search', 'go', 'next', 'done']);

/** [Query] A phone: a coarse primary pointer and a screen whose shorter side is under 600 CSS px. */
export function isPhone(scope = globalThis) {
  const coarse = typeof scope.matchMedia === 'function' && scope.matchMedia('(pointer: coarse)').matches === true;
  const screen = scope.screen;
  return coarse && Boolean(screen) && Math.min(screen.width, screen.height) < PHONE_SIDE;
}

/** [Pure] The sink's input mode and Enter key hint for a computer's text field (a password types on the plain keyboard). */
export function keyboardFor({ mode, enter } = {}) {
  return { mode: MODES.has(mode) ? mode : 'text', enter: ENTERS.has(enter) ? enter : 'enter' };
}

export class PhoneShell {
  #o;
  #scope;
  #keyboardWait;
  #focused = false;
  #tallest = 0;
  #portrait = null;
  #height = 0;
  #unbind = [];

  /** root, stage, toolbar, sink, keyHint, onLayout; scope (the page's global scope), keyboardWaitMs. */
  constructor({ root, stage, toolbar, sink, keyHint, onLayout = () => {}, scope = globalThis, keyboardWaitMs = KEYBOARD_WAIT_MS }) {
    this.#o = { root, stage, toolbar, sink, keyHint, onLayout, keyboardWaitMs };
    this.#scope = scope;
    this.#keyboardWait = timerSlot(scope);
    scope.document.documentElement.setAttribute('data-phone', '');
    const on = (target, type, fn) => {
      if (!target?.addEventListener) return;
      target.addEventListener(type, fn);
      this.#unbind.push(() => target.removeEventListener(type, fn));
    };
    const apply = () => this.#apply();
    on(scope.visualViewport, 'resize', apply);
    on(scope.visualViewport, 'scroll', apply);
    on(scope, 'resize', apply);
    on(keyHint, 'click', () => {
      keyHint.hidden = true;
      sink.focus({ preventScroll: true });
    });
    this.#apply();
  }

  /** [Query] Whether the on-screen keyboard is up. */
  get keyboardUp() {
    return this.#tallest - this.#height >= KEYBOARD_MIN_PX;
  }

  /** [Command] The computer's "text.focus": its field took or lost the focus. */
  textFocus(message = {}) {
    const { sink, keyHint } = this.#o;
    this.#cancel();
    this.#focused = message.focused === true;
    if (!this.#focused) {
      keyHint.hidden = true;
      sink.blur();
      return;
    }
    const { mode, enter } = keyboardFor(message);
    sink.setAttribute('inputmode', mode);
    sink.setAttribute('enterkeyhint', enter);
    sink.focus({ preventScroll: true });
    if (mode === 'none') return;
    // some platforms open the keyboard only from the person's own tap
    this.#keyboardWait.start(() => {
      if (this.#focused && !this.keyboardUp) keyHint.hidden = false;
    }, this.#o.keyboardWaitMs);
  }

  /** [Command] Stops following the viewport and takes the phone styles off. */
  close() {
    this.#cancel();
    for (const off of this.#unbind.splice(0)) off();
    this.#scope.document.documentElement.removeAttribute('data-phone');
  }

  #cancel() {
    this.#keyboardWait.stop();
  }

  #viewport() {
    const vv = this.#scope.visualViewport;
    if (vv) return { left: vv.offsetLeft, top: vv.offsetTop, width: vv.width, height: vv.height };
    return { left: 0, top: 0, width: this.#scope.innerWidth, height: this.#scope.innerHeight };
  }

  #apply() {
    const { root, stage, toolbar, keyHint, onLayout } = this.#o;
    const v = this.#viewport();
    const portrait = v.height >= v.width;
    if (portrait !== this.#portrait) {
      this.#portrait = portrait;
      this.#tallest = 0;
    }
    this.#tallest = Math.max(this.#tallest, v.height);
    this.#height = v.height;
    const s = root.style;
    s.left = `${v.left}px`;
    s.top = `${v.top}px`;
    s.width = `${v.width}px`;
    s.height = `${v.height}px`;
    s.right = 'auto';
    s.bottom = 'auto';
    stage.style.top = `${toolbar.offsetTop + toolbar.offsetHeight}px`;
    if (this.keyboardUp) keyHint.hidden = true;
    onLayout();
  }
}
