// The pace of key-frame asks, one rule for every layer that waits for a key
// frame: the video sink (a decoder that cannot go on) and the connection (a
// reassembler that drops every unit after a loss). While a key frame is awaited
// it is asked again at this pace until one comes, so an ask or its answer lost
// on the path costs about a second, not the rest of the session.

/** An outstanding ask is made again after this long, ms, or after twice the last measured answer, whichever is longer. */
export const KEY_ASK_AGAIN_MS = 1000;
/** An answer slower than this, ms (an ask lost on the way, a key frame that came by itself), is not measured. */
export const KEY_ANSWER_MAX_MS = 2000;

/** The outstanding key-frame ask of one layer and the computer's last measured answer. */
export class KeyAsks {
  #asked = false;
  #at = 0;
  #answer = 0;

  /** [Query] An ask went out and no key frame came since. */
  get outstanding() {
    return this.#asked;
  }

  /** [Query] When the outstanding ask went out, ms. */
  get askedAt() {
    return this.#at;
  }

  /** [Query] The computer's last measured answer, ms (0 before one). */
  get answerMs() {
    return this.#answer;
  }

  /** [Query] How long an outstanding ask waits before it is made again, ms. */
  get paceMs() {
    return Math.max(KEY_ASK_AGAIN_MS, 2 * this.#answer);
  }

  /** [Query] An ask goes out now: none is outstanding, or the outstanding one is paceMs old. */
  due(now) {
    return !this.#asked || now - this.#at >= this.paceMs;
  }

  /** [Query] The ms until the outstanding ask is due again (0: now), or null with none outstanding. */
  againInMs(now) {
    return this.#asked ? Math.max(0, this.#at + this.paceMs - now) : null;
  }

  /** [Command] An ask went out at now. */
  asked(now) {
    this.#asked = true;
    this.#at = now;
  }

  /** [Command] A key frame came at now: the time since an outstanding ask is its answer, when not too slow. */
  answered(now) {
    if (this.#asked && now - this.#at <= KEY_ANSWER_MAX_MS) this.#answer = now - this.#at;
    this.#asked = false;
  }

  /** [Command] Nothing is awaited any more; the measured answer stays. */
  forget() {
    this.#asked = false;
  }
}
