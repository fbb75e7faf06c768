// Which picture goes into which display frame, and when a picture is made
// between two real ones (or ahead of a late one). Pure: the presenter tells it
// the time, and whether a frame callback runs.

import { AHEAD_MAX } from '../video/playout.js';
import { FRAME_GEN_MODES, frameGenMode } from '../store.js';

export { AHEAD_MAX, FRAME_GEN_MODES, frameGenMode };
/** A pixel whose channels differ by at most this between the two pictures is still (a channel's share, 0..1). */
export const STILL = 3 / 255;
// STILL as the shaders compare it: a shade above 3/255, so a change of exactly
// three levels is still wherever a GPU's 8-bit texel conversion lands.
export const STILL_GLSL = 0.011765;
/** The half motion searched at quarter size, quarter-size pixels each way (up to 48 pixels of motion per received frame). */
export const SEARCH = 6;
/** Then searched around the coarse best at full size, pixels each way. */
export const FINE = 2;
/** The cost of motion per quarter-size pixel, in luma (0..1): ties go to the smaller motion. */
export const LAMBDA = 0.0005;
/** A moving block whose best motion leaves a mean luma difference above this has no match (luma, 0..1). */
export const MATCH_BLOCK = 0.05;
/** A moving pixel whose best motion leaves a channel difference above this takes the real picture (a channel's share, 0..1). */
export const MATCH_PIXEL = 0.2;
/** Auto: a made picture whose moving blocks are unmatched over this share is the real one (a share of blocks). */
export const FRAME_FAIL = 0.5;
/** Auto generates when the screen's refresh rate is at least this times the stream's frame rate (a ratio). */
export const AUTO_RATIO = 1.5;
/** Auto's verdicts kept, the last made pictures (a count). */
export const AUTO_WINDOW = 16;
/** Failed verdicts among AUTO_WINDOW that rest Auto (a count). */
export const AUTO_FAILS = 8;
/** How long Auto rests, ms. */
export const AUTO_REST_MS = 3000;
/** Two pictures further apart than this are no motion to smooth (a click, a key: never delayed), ms. */
export const PAIR_GAP_MS = 70;
/** RCAS's sharpening below its strongest, stops (0 is the strongest). */
export const RCAS_STOPS = 0.2;
/** RCAS's lobe limit (a weight). */
export const RCAS_LIMIT = 0.25 - 1 / 16;

/** [Pure] A picture goes through the upscaler when the canvas is at least as large both ways and larger one way. */
export function upscales(canvasWidth, canvasHeight, width, height) {
  return canvasWidth >= width && canvasHeight >= height && (canvasWidth > width || canvasHeight > height);
}

// A gap longer than this counts as this in the mean interval, ms: a pause is no frame rate.
const MEAN_CAP_MS = 1000;

export class FrameGenSchedule {
  constructor({ mode = 'off', refreshHz = 60 } = {}) {
    this.mode = frameGenMode(mode);
    this.refreshHz = refreshHz > 0 ? refreshHz : 60;
    this.counts = { real: 0, made: 0, failed: 0, overdrawn: 0, skipped: 0, rests: 0, frames: 0, ahead: 0 };
    this.lastDrawn = -1; // the frame (callback number) of the last draw
    this.stagedFor = null; // the frame the staged real picture goes into
    this.lastArrival = null;
    this.meanMs = null;
    this.restUntil = -Infinity;
    this.verdicts = [];
    this.lastGap = Infinity;
  }

  /** [Query] A real picture waits for its frame callback. */
  get staged() {
    return this.stagedFor !== null;
  }

  /** [Query] Auto rests at time t (after too many failed matches). */
  resting(t) {
    return t < this.restUntil;
  }

  /** [Query] Whether a picture arriving now would get its in-between picture. */
  wants(t) {
    if (this.mode === 'on') return true;
    if (this.mode !== 'auto' || this.resting(t) || this.meanMs === null) return false;
    return (1000 / this.meanMs) * AUTO_RATIO <= this.refreshHz;
  }

  /** [Command] A draw went into this display frame (a second one into the same frame counts as overdrawn). */
  mark(frame) {
    if (frame === this.lastDrawn) this.counts.overdrawn++;
    this.lastDrawn = frame;
  }

  /**
   * [Command] A real picture at time t: "stage" (keep it for a later frame), "flush" (show the staged
   * one now, then stage this one), "make" (an in-between picture now, this one staged) or
   * "draw" (show it now).
   */
  real(t, inFrame, canPair) {
    const gap = this.lastArrival === null ? Infinity : t - this.lastArrival;
    if (Number.isFinite(gap)) {
      const g = Math.min(MEAN_CAP_MS, gap);
      this.meanMs = this.meanMs === null ? g : 0.9 * this.meanMs + 0.1 * g;
    }
    this.lastArrival = t;
    this.lastGap = gap;
    const target = inFrame ? this.counts.frames : this.counts.frames + 1;
    if (this.stagedFor !== null) {
      if (target < this.stagedFor) {
        this.counts.skipped++;
        return 'stage';
      }
      this.mark(target);
      this.counts.real++;
      this.stagedFor = target + 1;
      return 'flush';
    }
    const free = this.lastDrawn !== target;
    if (free && canPair && gap <= PAIR_GAP_MS && this.wants(t)) {
      this.mark(target);
      this.counts.made++;
      this.stagedFor = target + 1;
      return 'make';
    }
    if (free) {
      this.mark(target);
      this.counts.real++;
      return 'draw';
    }
    this.stagedFor = target + 1;
    return 'stage';
  }

  /** [Command] The start of a frame callback: true when the staged picture's frame has come (show it now). */
  vsync() {
    const frame = ++this.counts.frames;
    if (this.stagedFor === null || this.stagedFor > frame) return false;
    this.stagedFor = null;
    this.mark(frame);
    this.counts.real++;
    return true;
  }

  /** [Command] The staged picture is gone (with a lost context): nothing waits for a frame. */
  unstage() {
    this.stagedFor = null;
  }

  /** [Command] Whether a picture may be made ahead of the last one now (k: how many ahead). */
  ahead(t, paired, k) {
    const allowed =
      this.mode === 'auto' &&
      !this.wants(t) &&
      !this.resting(t) &&
      paired &&
      k <= AHEAD_MAX &&
      this.lastGap <= PAIR_GAP_MS &&
      this.stagedFor === null &&
      this.lastDrawn !== this.counts.frames;
    if (!allowed) return false;
    this.mark(this.counts.frames);
    this.counts.ahead++;
    return true;
  }

  /** [Command] The match verdict of a made picture (Auto only): enough failures rest Auto for a while. */
  verdict(t, failed) {
    if (this.mode !== 'auto') return;
    if (failed) this.counts.failed++;
    this.verdicts.push(failed);
    if (this.verdicts.length > AUTO_WINDOW) this.verdicts.shift();
    if (this.verdicts.filter(Boolean).length >= AUTO_FAILS) {
      this.restUntil = t + AUTO_REST_MS;
      this.verdicts = [];
      this.counts.rests++;
    }
  }
}
