// Picture coordinates and the local zoom: a client point mapped into the
// computer's 0..65535 picture space, and the zoom and pan this device applies to
// the picture on its own (never sent to the computer).
import { clamp } from '../shared/helpers.js';

/** The top of the picture coordinates on each axis. */
export const MAX = 65535;
/** The local zoom never goes past this. */
export const MAX_ZOOM = 6;

/**
 * [Pure] A client point in a box as picture coordinates {x, y, inside}. A point
 * outside maps to the nearest edge with inside false; a box with an empty side
 * maps that axis to 0 and is never inside.
 */
export function normalizePoint(rect, clientX, clientY) {
  const w = rect.width;
  const h = rect.height;
  const fx = w > 0 ? (clientX - rect.left) / w : 0;
  const fy = h > 0 ? (clientY - rect.top) / h : 0;
  const inside = w > 0 && h > 0 && fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1;
  return { x: clamp(Math.round(fx * MAX), 0, MAX), y: clamp(Math.round(fy * MAX), 0, MAX), inside };
}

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
