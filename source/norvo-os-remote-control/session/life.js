// At most one session screen lives at a time. Screens holds it, and every move
// away goes through Screens.go: the live session ends first (its bye goes out,
// everything it set up is undone) and only then does the next screen show. A
// dial still running is dropped: its pairing card is answered no, and a
// connection that still comes is closed unseen.
import { report } from '../shared/helpers.js';

/** One session screen's life: its clean-ups, its card's answer, its connection, its one end. Made by Screens.session. */
export class Life {
  /** Functions that each undo one thing the session set up; run once, in order, at the end. */
  cleanups = [];
  #onEnd;
  #release;
  #conn = null;
  #next = null;
  #left = false;
  #ended = false;
  #refuse = null;

  constructor(onEnd, release, link, token) {
    if (token !== MAKE) throw new TypeError('a Life is made by Screens.session()');
    this.#onEnd = onEnd;
    this.#release = release;
    /** The pairing link the screen came from, or null. */
    this.link = link;
  }

  /** [Query] */
  get ended() {
    return this.#ended;
  }

  /**
   * [Pure] Wraps the page's pairing card confirm(offer) into the dial's confirm:
   * a card of a screen that was left is never shown, and leaving answers a
   * showing card no. The first answer wins.
   */
  confirmer(confirm) {
    return (offer) => {
      if (this.#left || this.#ended) return Promise.resolve(false);
      return new Promise((resolve, reject) => {
        let settled = false;
        const settle = (fn, value) => {
          if (settled) return;
          settled = true;
          if (this.#refuse === refuse) this.#refuse = null;
          fn(value);
        };
        const refuse = () => settle(resolve, false);
        this.#refuse = refuse;
        let answer;
        try {
          answer = confirm(offer);
        } catch (e) {
          settle(reject, e);
          return;
        }
        Promise.resolve(answer).then(
          (v) => settle(resolve, v),
          (e) => settle(reject, e),
        );
      });
    };
  }

  /** [Command] The dial's Connection: true when kept, false when it was closed at once. */
  connected(conn) {
    if (this.#left || this.#ended) {
      conn.close('user');
      return false;
    }
    this.#conn = conn;
    return true;
  }

  /** [Command] The person leaves for next(). */
  leave(next) {
    if (this.#ended) {
      next();
      return;
    }
    const already = this.#left;
    this.#next = next;
    this.#left = true;
    if (already) return; // the end is under way; the latest choice of screen shows
    const refuse = this.#refuse;
    this.#refuse = null;
    if (refuse) refuse();
    if (this.#ended) return; // the refusal's turn may have ended the life already
    if (this.#conn && this.#conn.open) this.#conn.close('user');
    else this.#onEnd('user');
  }

  /** [Command] Ends once: false when ended already, else the next screen's function or null. */
  end() {
    if (this.#ended) return false;
    this.#ended = true;
    this.#refuse = null;
    while (this.cleanups.length > 0) {
      const undo = this.cleanups.shift();
      try {
        undo();
      } catch (e) {
        // one failed clean-up must not keep the others from running
        report(e);
      }
    }
    this.#release();
    return this.#next;
  }
}

const MAKE = Symbol('make');

/** The page's one holder of the live session screen. */
export class Screens {
  #live = null;

  /** [Query] The live Life, or null. */
  get live() {
    return this.#live;
  }

  /** [Command] Makes a Life and makes it the live one; the page ends each before making the next. */
  session(onEnd, link = null) {
    const life = new Life(
      onEnd,
      () => {
        if (this.#live === life) this.#live = null;
      },
      link ?? null,
      MAKE,
    );
    this.#live = life;
    return life;
  }

  /** [Command] Shows next() once the live session, if any, has ended; link is the pairing link next dials. */
  go(next, link = null) {
    const live = this.#live;
    // one link is one pairing: a link handed over twice pairs once
    if (link != null && live && live.link === link) return;
    if (live) live.leave(next);
    else next();
  }
}
