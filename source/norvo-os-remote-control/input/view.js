// Picture coordinates and the local zoom: a client point mapped into the
// computer's 0..65535 picture space, and the zoom and pan this device applies to
// the picture on its own (never sent to the computer).
import { clamp } from '../shared/helpers.js';

export { MAX, normalizePoint } from '../shared/point.js';
/** The local zoom never goes past this. */
export const MAX_ZOOM = 6;

/** The picture's local zoom: scale 1..6 and a translation in CSS px, the picture's top left as origin. */
export class View {
  scale = 1;
  tx = 0;
  ty = 0;

  /**
   * [Command] Zooms by factor around the client point (cx, cy) of a box whose
   * untransformed top left is (left, top), keeping the content under the point.
   */
  zoomAt(factor, cx, cy, left, top) {
    if (!(factor > 0) || !Number.isFinite(factor)) return;
    const old = this.scale;
    const next = clamp(old * factor, 1, MAX_ZOOM);
    if (next === 1) {
      this.scale = 1;
      this.tx = 0;
      this.ty = 0;
      return;
    }
    const k = next / old;
    this.tx = cx - left - k * (cx - left - this.tx);
    this.ty = cy - top - k * (cy - top - this.ty);
    this.scale = next;
  }

  /** [Command] Moves the zoomed picture; at scale 1 nothing moves. */
  pan(dx, dy) {
    if (this.scale === 1) return;
    this.tx += dx;
    this.ty += dy;
  }

  /** [Command] Keeps the zoomed picture covering its box of w x h. */
  clamp(w, h) {
    this.tx = clamp(this.tx, w - w * this.scale, 0);
    this.ty = clamp(this.ty, h - h * this.scale, 0);
  }

  /** [Query] The picture's transform text. */
  transform() {
    return `translate(${this.tx}px, ${this.ty}px) scale(${this.scale})`;
  }
}
