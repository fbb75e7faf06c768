// When each decoded picture is shown: the playout clock gives its due time
// (capture time plus the link's delay and the jitter it hides), and the pacing
// draws it in the first display frame on or after that time, one picture per
// frame, through a presenter. A frame callback's draw lands in its own frame; a
// draw between callbacks lands in the next one.
//
// The presenter interface: kind ("2d" or "gl"), sharper (a scaled picture it
// draws is sharper than the compositor's scaling), draw(picture, inFrame); the
// WebGL2 presenter adds vsync() (at the start of every frame callback), staged
// (a real picture waits for a frame callback), ahead(k) (makes a picture ahead
// of the last one, true when made) and schedule. The pacing closes each
// picture right after draw() returns: a presenter keeps no picture.

import { streamFps } from '../session.js';

/** The window of arrivals the playout offset is taken from, ms. */
export const PLAYOUT_WINDOW_MS = 2000;
/** The offset is taken again at most this often, ms. */
export const PLAYOUT_UPDATE_MS = 100;
/** Once the jitter fell, the offset drains by the elapsed time divided by this (a count: 50 ms in 0.4 s). */
export const PLAYOUT_DRAIN_FRAMES = 8;
/** Decoded pictures held for their time, at most (pictures: a decoder stalls when the page holds many). */
export const MAX_HELD = 4;
/** Pictures made ahead of the last real one while the next is late, at most (pictures). */
export const AHEAD_MAX = 1;
/** The largest picture that sizes the canvas, pixels each way: the largest a view asks for. */
export const MAX_PICTURE = Object.freeze({ width: 7680, height: 4320 });

// The updates' targets of one window (a count).
const TARGETS_KEPT = PLAYOUT_WINDOW_MS / PLAYOUT_UPDATE_MS;

/** Gives each picture of one stream its due time on this device's clock. */
export class PlayoutClock {
  #arrivals = []; // [ready, ready - capture], oldest first
  #head = 0;
  #targets = [];
  #offset = null;
  #low = 0;
  #updated = -Infinity;
  #jitter;

  constructor(fps) {
    const rate = streamFps(Number(fps));
    this.#jitter = ((MAX_HELD - 1) * 1000) / rate;
  }

  /** [Query] The most added for the jitter, ms. */
  get jitter() {
    return this.#jitter;
  }

  /** [Query] The delay added for the jitter, ms; 0 on a clean link. */
  get addedMs() {
    return this.#offset === null ? 0 : Math.max(0, this.#offset - this.#low);
  }

  /** [Command] The time a picture ready at readyMs and captured at captureMs (ms) is due on this device's clock. */
  due(readyMs, captureMs) {
    const delay = readyMs - captureMs;
    this.#arrivals.push([readyMs, delay]);
    if (this.#offset !== null && delay < this.#low) {
      // a picture sooner than the window's smallest lowers the cap at once
      this.#low = delay;
      this.#offset = Math.min(this.#offset, delay + this.#jitter);
    }
    if (readyMs >= this.#updated + PLAYOUT_UPDATE_MS) this.#update(readyMs);
    return captureMs + this.#offset;
  }

  #update(ready) {
    const drain = (ready - this.#updated) / PLAYOUT_DRAIN_FRAMES;
    this.#updated = ready;
    const a = this.#arrivals;
    while (a[this.#head][0] < ready - PLAYOUT_WINDOW_MS) this.#head++;
    if (this.#head > 256) {
      a.splice(0, this.#head);
      this.#head = 0;
    }
    const delays = [];
    for (let i = this.#head; i < a.length; i++) delays.push(a[i][1]);
    delays.sort((x, y) => x - y);
    this.#low = delays[0];
    const most = this.#low + this.#jitter;
    let hidden = 0;
    while (hidden < delays.length && delays[hidden] <= most) hidden++;
    const target = delays[Math.floor(0.95 * (hidden - 1))];
    this.#targets.push(target);
    if (this.#targets.length > TARGETS_KEPT) this.#targets.shift();
    const ceiling = Math.max(...this.#targets);
    if (this.#offset === null || target > this.#offset) this.#offset = target;
    else if (ceiling < this.#offset) this.#offset = Math.max(ceiling, this.#offset - drain);
    this.#offset = Math.min(this.#offset, most);
  }
}

/** [Command] The 2D presenter: the canvas's own context, the picture stretched over the whole canvas. */
export function twoDPresenter(canvas) {
  const ctx = canvas.getContext('2d', { alpha: false, desynchronized: true });
  return {
    kind: '2d',
    sharper: true,
    draw(picture) {
      // a new canvas size resets the context's settings
      ctx.imageSmoothingQuality = 'high';
      ctx.drawImage(picture, 0, 0, canvas.width, canvas.height);
    },
  };
}

/** [Pure] The picture's own size: its display size, else its coded size, else (a bitmap) its width × height, capped. */
export function pictureDims(picture) {
  const w = picture.displayWidth ?? picture.codedWidth ?? picture.width ?? 0;
  const h = picture.displayHeight ?? picture.codedHeight ?? picture.height ?? 0;
  return [Math.min(MAX_PICTURE.width, w), Math.min(MAX_PICTURE.height, h)];
}

/** [Command] Closes a picture, best effort. */
export const closePicture = (picture) => {
  try {
    picture.close();
  } catch {
    // a picture closes once; a failing close leaves nothing to do
  }
};

/**
 * The sink's picture pacing on one canvas. scope gives performance.now(),
 * requestAnimationFrame and Event; onFrame() follows each picture drawn.
 */
export class Pacing {
  frames = 0;
  late = 0;
  presentMs = 0;
  // the current second's counts, taken by the sink's report
  second = { present: 0, presented: 0, loops: 0, loopMs: 0 };

  #canvas;
  #presenter;
  #scope;
  #onFrame;
  #clock = new PlayoutClock(60);
  #held = [];
  #waiting = false;
  #asked = false;
  #vsync = null;
  #displayFrame;
  #streamFrame = 1000 / 60;
  #upscale;
  #box = null;
  #inCallback = false;
  #lastDue = null;
  #lastUnit = -Infinity;
  #lastPicture = -Infinity;
  #aheadCount = 0;
  #shownOffset = null;
  #size = null; // [width, height] of the last picture drawn, its own pixels

  constructor({ canvas, presenter, refreshHz = 60, upscale = true, scope = globalThis, onFrame = () => {} }) {
    this.#canvas = canvas;
    this.#presenter = presenter;
    this.#scope = scope;
    this.#onFrame = onFrame;
    this.#upscale = upscale;
    this.#displayFrame = 1000 / (Number(refreshHz) > 0 ? Number(refreshHz) : 60);
  }

  /** [Query] The presenter the pictures are drawn through. */
  get presenter() {
    return this.#presenter;
  }

  /** [Query] The delay the playout adds for the jitter, ms. */
  get playoutMs() {
    return this.#clock.addedMs;
  }

  /** [Query] The last drawn picture's drawn time less its capture time (ms), or null before the stream's first picture. */
  get shownOffsetMs() {
    return this.#shownOffset;
  }

  /** [Query] The pictures held for their time. */
  get held() {
    return this.#held.length;
  }

  /** [Query] The picture's own size [width, height] (its backing store may be larger when upscaling), or null before the first picture. */
  get pictureSize() {
    return this.#size;
  }

  #now() {
    return this.#scope.performance.now();
  }

  /** [Command] The canvas's place in device pixels; both positive, else none. It takes effect from the next picture drawn. */
  fit(width, height) {
    this.#box = width > 0 && height > 0 ? { width: Math.round(width), height: Math.round(height) } : null;
  }

  /** [Command] A new stream or frame rate; the held pictures and the canvas stay. */
  startPlayout(fps) {
    const rate = streamFps(Number(fps));
    this.#clock = new PlayoutClock(rate);
    this.#streamFrame = 1000 / rate;
    this.#lastDue = null;
    this.#shownOffset = null;
  }

  /** [Command] Closes every held picture, unseen and not late. */
  clear() {
    for (const h of this.#held.splice(0)) closePicture(h.picture);
  }

  #aheadMayCome() {
    return (
      typeof this.#presenter.ahead === 'function' &&
      this.#lastDue !== null &&
      this.#aheadCount < AHEAD_MAX &&
      this.#lastUnit > this.#lastPicture
    );
  }

  /** [Command] A unit arrived: an ahead picture may now stand for a late one. */
  unitArrived(now = this.#now()) {
    this.#lastUnit = now;
    if (this.#aheadMayCome()) this.#ask(false);
  }

  #dropLate(count) {
    for (const h of this.#held.splice(0, count)) {
      this.late++;
      closePicture(h.picture);
    }
  }

  /** [Command] A decoded picture: d its decoded time (ms), captureUs its capture time. */
  show(picture, d, captureUs) {
    this.#lastPicture = d;
    const due = this.#clock.due(d, captureUs / 1000);
    const f = this.#displayFrame;
    const next = this.#vsync === null ? d + f : this.#vsync + (Math.floor((d - this.#vsync) / f) + 1) * f;
    if (due <= next) this.#dropLate(this.#waiting ? this.#held.length : this.#held.length - 1);
    if (!this.#waiting && this.#held.length === 0 && due <= next) {
      this.#draw({ picture, decoded: d, due, capture: captureUs });
      this.#waiting = true;
    } else {
      this.#held.push({ picture, decoded: d, due, capture: captureUs, moved: false });
      if (this.#held.length > MAX_HELD) this.#dropLate(1);
    }
    this.#ask(false);
  }

  #ask(fromCallback) {
    if (this.#asked) return;
    this.#asked = true;
    const from = fromCallback ? this.#vsync : null;
    this.#scope.requestAnimationFrame((t) => this.#frame(t, from));
  }

  #frame(t, from) {
    this.#asked = false;
    if (from !== null && t > from) {
      this.second.loops++;
      this.second.loopMs += t - from;
    }
    this.#vsync = t;
    this.#inCallback = true;
    const p = this.#presenter;
    try {
      p.vsync?.();
      const over = this.#waiting;
      this.#waiting = false;
      const held = this.#held;
      let k = -1;
      while (k + 1 < held.length && held[k + 1].due <= t) k++;
      if (k >= 0) {
        const taken = over && !p.staged;
        if ((taken || k > 0) && !held[k].moved) {
          // the oldest goes in this frame, the newest due one in the next
          const first = taken ? null : held.shift();
          if (!taken) k--;
          this.#dropLate(k);
          held[0].moved = true;
          if (first) this.#draw(first);
        } else {
          this.#dropLate(k);
          const one = held.shift();
          if (taken) {
            // what was drawn since the last callback is drawn over
            this.frames--;
            this.late++;
          }
          this.#draw(one);
        }
      } else if (!over && this.#aheadMayCome() && t >= this.#lastDue + (this.#aheadCount + 1) * this.#streamFrame) {
        const n = this.#aheadCount + 1;
        this.#aheadCount = p.ahead(n) ? n : AHEAD_MAX;
      }
      if (k >= 0 || held.length > 0 || p.staged || this.#aheadMayCome()) this.#ask(true);
    } finally {
      this.#inCallback = false;
    }
  }

  #draw({ picture, decoded, due, capture }) {
    const canvas = this.#canvas;
    const [w, h] = pictureDims(picture);
    const box = this.#box;
    let bw = w;
    let bh = h;
    if (this.#upscale && box && (box.width > w || box.height > h)) {
      bw = Math.min(MAX_PICTURE.width, box.width);
      bh = Math.min(MAX_PICTURE.height, box.height);
    }
    if (bw > 0 && bh > 0 && (canvas.width !== bw || canvas.height !== bh)) {
      canvas.width = bw;
      canvas.height = bh;
    }
    if (w > 0 && h > 0 && (this.#size?.[0] !== w || this.#size?.[1] !== h)) {
      this.#size = [w, h];
      // the page's layout and the pointer's scale: the same size, where the canvas's own readers look
      canvas.pictureWidth = w;
      canvas.pictureHeight = h;
      canvas.dispatchEvent(new this.#scope.Event('picture-resize'));
    }
    try {
      this.#presenter.draw(picture, this.#inCallback);
    } finally {
      closePicture(picture);
    }
    const now = this.#now();
    this.frames++;
    this.#lastDue = due;
    this.#aheadCount = 0;
    this.#shownOffset = now - capture / 1000;
    this.presentMs = now - decoded;
    this.second.present += this.presentMs;
    this.second.presented++;
    this.#onFrame();
  }
}
