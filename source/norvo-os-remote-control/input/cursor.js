// The computer's pointer: mouse button numbers as X buttons, and the pointer
// image the computer sends (a small PNG as base64) as this page's cursor look.
import { BUTTON } from '../core/core.js';
import { clamp } from '../shared/helpers.js';

/** The platform's mouse button number to the X button: left, middle, right, back, forward. */
export const X_BUTTON = Object.freeze({ 0: BUTTON.left, 1: BUTTON.middle, 2: BUTTON.right, 3: BUTTON.back, 4: BUTTON.forward });

/** [Pure] The X button of a mouse button number, 0 for none. */
export function xButton(domButton) {
  return Object.hasOwn(X_BUTTON, domButton) ? X_BUTTON[domButton] : 0;
}

const MAX_BASE64 = 512 * 1024;
const MAX_SIDE = 256;
const BASE64 = /^[A-Za-z0-9+/]*=*$/;
const SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const IHDR = [0x49, 0x48, 0x44, 0x52];

/** [Pure] The {width, height} of a pointer image given as base64 PNG text, or null. */
export function pngSize(base64) {
  if (typeof base64 !== 'string' || base64.length > MAX_BASE64 || !BASE64.test(base64)) return null;
  let head;
  try {
    head = atob(base64.slice(0, 32));
  } catch {
    return null;
  }
  if (head.length < 24) return null;
  const byte = (i) => head.charCodeAt(i);
  if (SIGNATURE.some((b, i) => byte(i) !== b) || IHDR.some((b, i) => byte(12 + i) !== b)) return null;
  const u32 = (at) => ((byte(at) << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3)) >>> 0;
  const width = u32(16);
  const height = u32(20);
  if (width < 1 || width > MAX_SIDE || height < 1 || height > MAX_SIDE) return null;
  return { width, height };
}

const decimals = (v) => String(Number(v.toFixed(3)));

/**
 * [Pure] The pointer's look at a picture scale (CSS px per picture pixel) as
 * cursor values to set in order (the engine keeps the last it understands): the
 * prefixed image-set form, then the standard one; "none" without an image. The
 * image is shown at resolution 1/scale, so it is scaled, never redrawn.
 */
export function cursorStyles({ png, hotX = 0, hotY = 0, width = 1, height = 1 } = {}, scale) {
  if (!png) return ['none'];
  const k = scale > 0 ? scale : 1;
  const hx = Math.round(clamp(Number(hotX) || 0, 0, Math.max(0, width - 1)) * k);
  const hy = Math.round(clamp(Number(hotY) || 0, 0, Math.max(0, height - 1)) * k);
  const set = `image-set(url("data:image/png;base64,${png}") ${decimals(1 / k)}x)`;
  return [`-webkit-${set} ${hx} ${hy}, auto`, `${set} ${hx} ${hy}, auto`];
}
