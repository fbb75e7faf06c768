// The session's toolbar: its buttons in their order (the first five only with
// control), what each does, and where the focus goes once a button's action is
// done: back to the keyboard field, as after a click on the picture, so the
// next keys reach the computer.
import { h } from './dom.js';
import { page } from './state.js';
import { clip, isTouchDevice } from './platform.js';
import { WORDS } from './session-words.js';
import { trace } from '../shared/trace.js';

/** The quality tiers the Quality button steps through, in order. */
export const QUALITY = Object.freeze(['auto', 'high', 'medium', 'low']);

/** [Pure] The tier after this one. */
export const nextQuality = (tier) => QUALITY[(QUALITY.indexOf(tier) + 1) % QUALITY.length];

// The store's answer becomes the page's settings; a failed write changes nothing for this session.
async function saveSetting(change) {
  try {
    page.state.settings = await page.state.store.setSettings(change);
  } catch (e) {
    trace('toolbar: setting not stored', e);
  }
}

export class SessionToolbar {
  /** The toolbar's element: hidden until its buttons come (an empty bar would show as a stray pill). */
  element = h('div', { class: 'toolbar', role: 'toolbar', 'aria-label': 'Session', hidden: true });
  /** The quality tier of the view request: "auto" until the Quality button picks another. */
  quality = 'auto';
  #o;
  #copy = null;
  #mic = null;
  #micLook = { shown: false, pressed: false };

  /**
   * keyboard: the keyboard field; takesFocus(): whether the keyboard field takes
   * the focus back (not on a phone, whose keyboard opens only for the computer's
   * fields); ended(); root (where the file picker goes); scope; cleanup(fn): run
   * at the screen's end; and the actions: mayControl, input(), pointerMode,
   * sendPaste(text), clipboardText(), sendFiles(list, target, point), sound
   * (SessionSound), mic, requestView(), fullScreen (or null), computers(),
   * disconnect(), toast(text).
   */
  constructor(options) {
    // kept as given: some of its members are read when used
    this.#o = options;
  }

  /** [Command] The computer's copied text came: Copy can write it. */
  clipboardChanged() {
    if (this.#copy) this.#copy.disabled = false;
  }

  /** [Command] The microphone's button as it should look; kept for a button still to come ("mic.wanted" may come first). */
  micLook({ shown, pressed }) {
    this.#micLook = { shown, pressed };
    if (!this.#mic) return;
    this.#mic.hidden = !shown;
    this.#mic.setAttribute('aria-pressed', String(pressed));
  }

  /** [Command] Builds the buttons and shows the bar. */
  build() {
    const o = this.#o;
    const items = o.mayControl ? this.#controlButtons() : [];
    items.push(this.#soundButton(), this.#micButton(), this.#qualityButton());
    const full = this.#fullScreenButton();
    if (full) items.push(full);
    items.push(
      this.#button('Computers', () => o.computers(), { title: 'End this session and choose a computer' }),
      this.#button('Disconnect', () => o.disconnect()),
    );
    this.element.replaceChildren(...items);
    this.element.hidden = false;
  }

  /** [Command] Takes the bar away (the end card). */
  remove() {
    this.element.remove();
  }

  // A compact button whose action may answer a promise; once it settled, the
  // keyboard field takes the focus back from the button. A focus that moved
  // elsewhere meanwhile (a card, a field) stays where it went.
  #button(text, action, attrs = {}) {
    const b = h('button', { type: 'button', class: 'compact', ...attrs, text });
    b.addEventListener('click', () => {
      // called at once: a file picker and full screen need the click's own turn
      const done = action(b);
      void Promise.resolve(done).finally(() => this.#giveBackFocus(b));
    });
    return b;
  }

  #giveBackFocus(b) {
    const o = this.#o;
    if (o.ended() || !o.takesFocus() || !o.keyboard.isConnected) return;
    const active = o.keyboard.ownerDocument.activeElement;
    if (active === b || active == null || active === o.keyboard.ownerDocument.body) o.keyboard.focus({ preventScroll: true });
  }

  #controlButtons() {
    const o = this.#o;
    const items = [this.#button('Keyboard', () => o.keyboard.focus({ preventScroll: true }))];
    if (isTouchDevice(o.scope)) {
      const pressed = (mode) => String(mode === 'trackpad');
      items.push(
        this.#button(
          'Trackpad',
          (b) => {
            const input = o.input();
            const mode = input.mode === 'trackpad' ? 'direct' : 'trackpad';
            input.setMode(mode);
            b.setAttribute('aria-pressed', pressed(mode));
            // the mode holds for this session also when it is not stored
            return saveSetting({ pointerMode: mode });
          },
          { 'aria-pressed': pressed(o.pointerMode) },
        ),
      );
    }
    if (clip.usable) items.push(this.#button('Paste', () => this.#paste()));
    this.#copy = this.#button('Copy from computer', () => this.#copyHere(), {
      title: "Copy the computer's last copied text to this device",
      disabled: o.clipboardText() == null,
    });
    items.push(this.#copy);
    const picker = h('input', { type: 'file', multiple: true, hidden: true, class: 'file-picker' });
    picker.addEventListener('change', () => {
      const picked = [...(picker.files ?? [])];
      picker.value = '';
      void o.sendFiles(picked, 'pointer', o.input()?.cursor ?? null);
    });
    o.root.append(picker);
    items.push(this.#button('Send files', () => picker.click()));
    return items;
  }

  async #paste() {
    let sent = false;
    try {
      sent = this.#o.sendPaste(await clip.read());
    } catch {
      sent = false;
    }
    if (!sent) this.#o.toast(WORDS.pasteFailed);
  }

  async #copyHere() {
    try {
      await clip.write(String(this.#o.clipboardText() ?? ''));
      this.#o.toast(WORDS.copied);
    } catch {
      this.#o.toast(WORDS.notCopied);
    }
  }

  #soundButton() {
    const { sound } = this.#o;
    sound.button = this.#button('Sound', () => saveSetting({ sound: sound.press() }), {
      title: "The computer's sound on this device",
      'aria-pressed': String(sound.listening),
    });
    return sound.button;
  }

  #micButton() {
    const look = this.#micLook;
    this.#mic = this.#button('Microphone', () => this.#o.mic.tap(), {
      title: "This device's microphone for the computer",
      hidden: !look.shown,
      'aria-pressed': String(look.pressed),
    });
    return this.#mic;
  }

  #qualityButton() {
    return this.#button(`Quality: ${this.quality}`, (b) => {
      this.quality = nextQuality(this.quality);
      b.textContent = `Quality: ${this.quality}`;
      this.#o.requestView();
    });
  }

  #fullScreenButton() {
    const full = this.#o.fullScreen;
    if (!full) return null;
    const b = this.#button(
      'Full screen',
      () => {
        let asked;
        try {
          asked = Promise.resolve(full.toggle());
        } catch (e) {
          asked = Promise.reject(e);
        }
        return asked.catch(() => this.#o.toast(WORDS.noFullScreen));
      },
      { title: "This device's whole screen", 'aria-pressed': String(full.on) },
    );
    this.#o.cleanup(full.watch(() => b.setAttribute('aria-pressed', String(full.on))));
    return b;
  }
}
