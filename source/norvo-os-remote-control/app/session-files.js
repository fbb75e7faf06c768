// The session's files: sending a list (from the picker or a drop), the drain
// wait between its chunks, the drop hint over the stage, and the words of the
// computer's answers.
import * as files from '../files.js';
import { WORDS } from './session-words.js';

/** How long a file sender waits for the carrier's drain before it looks again, ms. */
export const DRAIN_WAIT_MS = 250;

export class SessionFiles {
  #o;
  #ids = files.idSource();
  #waiters = [];
  #saved = new Set();

  /** conn(): the live Connection or null; core(); toast(text); scope: its timers. */
  constructor(options) {
    this.#o = { scope: globalThis, ...options };
  }

  /** [Command] The connection's "file-drain": every waiting sender goes on. */
  drained() {
    for (const done of this.#waiters.splice(0)) done();
  }

  /** [Command] A wait that ends at the next drain or after DRAIN_WAIT_MS, whichever comes first. */
  waitDrain() {
    const { scope } = this.#o;
    return new Promise((resolve) => {
      const done = () => {
        scope.clearTimeout(timer);
        const at = this.#waiters.indexOf(done);
        if (at >= 0) this.#waiters.splice(at, 1);
        resolve();
      };
      const timer = scope.setTimeout(done, DRAIN_WAIT_MS);
      this.#waiters.push(done);
    });
  }

  /** [Query] How many senders wait for a drain. */
  get waiting() {
    return this.#waiters.length;
  }

  /** [Command] Sends a list of files to target at point; no files, or no connection, sends nothing. */
  async send(list, target, point) {
    const picked = [...(list ?? [])];
    const conn = this.#o.conn();
    if (picked.length === 0 || !conn) return;
    try {
      await files.sendFiles({ conn, core: this.#o.core(), files: picked, target, point, ids: this.#ids, waitDrain: () => this.waitDrain() });
    } catch {
      this.#o.toast(WORDS.filesFailed);
    }
  }

  /** [Command] "files.done", "files.landed" or "files.failed": its words as a toast; a saved transfer stays saved. */
  answered(message) {
    if (message.t === 'files.done') this.#saved.add(message.id);
    this.#o.toast(files.answerWords(message, this.#saved.has(message.id)));
  }

  /**
   * [Command] Takes files dropped on the stage: a drag over it shows the hint,
   * leaving hides it, a drop hides it and sends to where the drop lands on the
   * picture. listen(target, type, fn) adds a listener the screen's life removes.
   */
  takeDrops({ stage, picture, hint, listen }) {
    listen(stage, 'dragover', (e) => {
      e.preventDefault();
      hint.hidden = false;
    });
    listen(stage, 'dragleave', () => {
      hint.hidden = true;
    });
    listen(stage, 'drop', (e) => {
      e.preventDefault();
      hint.hidden = true;
      const { target, point } = files.dropTarget(picture.getBoundingClientRect(), e.clientX, e.clientY);
      void this.send(e.dataTransfer?.files, target, point);
    });
  }
}
