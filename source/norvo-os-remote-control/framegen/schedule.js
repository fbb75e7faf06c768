// Which picture goes into which display frame, and when a picture is made
// between two real ones (or ahead of a late one). Pure: the presenter tells it
// the time, and whether a frame callback runs.

import { AHEAD_MAX } from '../video/playout.js';

export { AHEAD_MAX };
export const FRAME_GEN_MODES = Object.freeze(['off', 'auto', 'on']);
export const STILL = 3 / 255;
// STILL as the shaders compare it: a shade above 3/255, so a change of exactly
// three levels is still wherever a GPU's 8-bit texel conversion lands.
export const STILL_GLSL = 0.011765;
export const SEARCH = 6;
export const FINE = 2;
export const LAMBDA = 0.0005;
export const MATCH_BLOCK = 0.05;
export const MATCH_PIXEL = 0.2;
export const FRAME_FAIL = 0.5;
export const AUTO_RATIO = 1.5;
export const AUTO_WINDOW = 16;
export const AUTO_FAILS = 8;
export const AUTO_REST_MS = 3000;
export const PAIR_GAP_MS = 70;
export const RCAS_STOPS = 0.2;
export const RCAS_LIMIT = 0.25 - 1 / 16;

/** [Pure] The stored frame-generation setting as one of the three modes; anything else is "off". */
export function frameGenMode(value) {
  return FRAME_GEN_MODES.includes(value) ? value : 'off';
}

/** [Pure] A picture goes through the upscaler when the canvas is at least as large both ways and larger one way. */
export function upscales(canvasWidth, canvasHeight, width, height) {
  return canvasWidth >= width && canvasHeight >= height && (canvasWidth > width || canvasHeight > height);
}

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

  get staged() {
    return this.stagedFor !== null;
  }

  resting(t) {
    return t < this.restUntil;
  }

  /** Whether a picture arriving now would get its in-between picture. */
  wants(t) {
    if (this.mode === 'on') return true;
    if (this.mode !== 'auto' || this.resting(t) || this.meanMs === null) return false;
    return (1000 / this.meanMs) * AUTO_RATIO <= this.refreshHz;
  }

  mark(frame) {
    if (frame === this.lastDrawn) this.counts.overdrawn++;
    this.lastDrawn = frame;
  }

  /**
   * A real picture at time t: "stage" (keep it for a later frame), "flush" (show the staged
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

  /** The start of a frame callback: true when the staged picture's frame has come (show it now). */
  vsync() {
    const frame = ++this.counts.frames;
    if (this.stagedFor === null || this.stagedFor > frame) return false;
    this.stagedFor = null;
    this.mark(frame);
    this.counts.real++;
    return true;
  }

  /** The staged picture is gone (with a lost context): nothing waits for a frame. */
  unstage() {
    this.stagedFor = null;
  }

  /** Whether a picture may be made ahead of the last one now (k: how many ahead). */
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

  /** The match verdict of a made picture (Auto only): enough failures rest Auto for a while. */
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
