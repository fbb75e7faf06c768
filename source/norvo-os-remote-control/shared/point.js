// Picture coordinates: a client point mapped into the computer's 0..65535
// picture space, which the input controller and the file drop both send.
import { clamp } from './helpers.js';

/** The top of the picture coordinates on each axis. */
export const MAX = 65535;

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
