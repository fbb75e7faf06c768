// Plain JavaScript versions of the frame-generation and upscaling passes, to
// hold the shaders against. Pictures are {width, height, data} with RGBA in
// 0..1 (Float64Array), texel rows in the order the GPU stores them.
import {
  STILL_GLSL as STILL, SEARCH, FINE, LAMBDA, MATCH_BLOCK, MATCH_PIXEL, FRAME_FAIL, RCAS_STOPS, RCAS_LIMIT,
} from '../framegen.js';

export const image = (width, height, fill = () => [0, 0, 0, 1]) => {
  const data = new Float64Array(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) data.set(fill(x, y), (y * width + x) * 4);
  }
  return { width, height, data };
};

/** From RGBA bytes (a read-back or an ImageData) */
export const fromBytes = (width, height, bytes) => ({ width, height, data: Float64Array.from(bytes, (b) => b / 255) });

const clampI = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
export const texel = (img, x, y) => {
  const i = (clampI(y, 0, img.height - 1) * img.width + clampI(x, 0, img.width - 1)) * 4;
  return img.data.subarray(i, i + 4);
};
const put = (img, x, y, v) => img.data.set(v, (y * img.width + x) * 4);
const luma = (c) => 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
const diff = (a, b) => Math.max(Math.abs(a[0] - b[0]), Math.abs(a[1] - b[1]), Math.abs(a[2] - b[2]));

// Linear filtering with clamping to the edge, at a position in pixels.
export function sample(img, px, py) {
  const sx = px - 0.5;
  const sy = py - 0.5;
  const x0 = Math.floor(sx);
  const y0 = Math.floor(sy);
  const fx = sx - x0;
  const fy = sy - y0;
  const out = [0, 0, 0, 0];
  for (const [dx, dy, w] of [[0, 0, (1 - fx) * (1 - fy)], [1, 0, fx * (1 - fy)], [0, 1, (1 - fx) * fy], [1, 1, fx * fy]]) {
    const t = texel(img, x0 + dx, y0 + dy);
    for (let c = 0; c < 4; c++) out[c] += t[c] * w;
  }
  return out;
}

export function small(A, B) {
  const out = image(Math.ceil(A.width / 4), Math.ceil(A.height / 4));
  for (let y = 0; y < out.height; y++) {
    for (let x = 0; x < out.width; x++) {
      let la = 0;
      let lb = 0;
      let damage = 0;
      for (let j = 0; j < 4; j++) {
        for (let i = 0; i < 4; i++) {
          const a = texel(A, 4 * x + i, 4 * y + j);
          const b = texel(B, 4 * x + i, 4 * y + j);
          la += luma(a);
          lb += luma(b);
          damage = Math.max(damage, diff(a, b));
        }
      }
      put(out, x, y, [la / 16, lb / 16, damage, 1]);
    }
  }
  return out;
}

export function field(A, B, S) {
  const out = image(Math.ceil(A.width / 16), Math.ceil(A.height / 16));
  const sa = (x, y) => texel(S, x, y)[0];
  const sb = (x, y) => texel(S, x, y)[1];
  const fa = (x, y) => luma(texel(A, x, y));
  const fb = (x, y) => luma(texel(B, x, y));
  for (let ky = 0; ky < out.height; ky++) {
    for (let kx = 0; kx < out.width; kx++) {
      let moved = 0;
      for (let j = 0; j < 4; j++) for (let i = 0; i < 4; i++) moved = Math.max(moved, texel(S, 4 * kx + i, 4 * ky + j)[2]);
      if (moved <= STILL) {
        put(out, kx, ky, [128 / 255, 128 / 255, 0, 0]);
        continue;
      }
      let best = Infinity;
      let coarse = [0, 0];
      for (let uy = -SEARCH; uy <= SEARCH; uy++) {
        for (let ux = -SEARCH; ux <= SEARCH; ux++) {
          let sum = 0;
          for (let j = 0; j < 4; j++) {
            for (let i = 0; i < 4; i++) {
              const cx = 4 * kx + i;
              const cy = 4 * ky + j;
              sum += Math.abs(sa(cx - ux, cy - uy) - sb(cx + ux, cy + uy)) +
                0.5 * (Math.abs(sb(cx, cy) - sa(cx - 2 * ux, cy - 2 * uy)) + Math.abs(sa(cx, cy) - sb(cx + 2 * ux, cy + 2 * uy)));
            }
          }
          const cost = sum / 32 + LAMBDA * (Math.abs(ux) + Math.abs(uy));
          if (cost < best) best = cost, coarse = [ux, uy];
        }
      }
      best = Infinity;
      let error = 0;
      let pick = [0, 0];
      const centres = coarse[0] || coarse[1] ? [[4 * coarse[0], 4 * coarse[1]], [0, 0]] : [[0, 0]];
      for (const [cx, cy] of centres) {
        for (let vy = cy - FINE; vy <= cy + FINE; vy++) {
          for (let vx = cx - FINE; vx <= cx + FINE; vx++) {
            let e = 0;
            for (let j = 0; j < 8; j++) {
              for (let i = 0; i < 8; i++) {
                const px = 16 * kx + 2 * i;
                const py = 16 * ky + 2 * j;
                e += Math.abs(fa(px - vx, py - vy) - fb(px + vx, py + vy));
              }
            }
            e /= 64;
            const cost = e + LAMBDA * 0.25 * (Math.abs(vx) + Math.abs(vy));
            if (cost < best) best = cost, error = e, pick = [vx, vy];
          }
        }
      }
      put(out, kx, ky, [(pick[0] + 128) / 255, (pick[1] + 128) / 255, error, 1]);
    }
  }
  return out;
}

export function rows(F) {
  const out = image(Math.ceil(F.width / 128), F.height);
  for (let y = 0; y < out.height; y++) {
    for (let x = 0; x < out.width; x++) {
      let moving = 0;
      let failed = 0;
      for (let i = 128 * x; i < Math.min(F.width, 128 * x + 128); i++) {
        const b = texel(F, i, y);
        if (b[3] > 0.5) {
          moving++;
          if (b[2] > MATCH_BLOCK) failed++;
        }
      }
      put(out, x, y, [moving / 255, failed / 255, 0, 1]);
    }
  }
  return out;
}

export function stats(R, blocks) {
  let moving = 0;
  let failed = 0;
  for (let y = 0; y < R.height; y++) {
    for (let x = 0; x < R.width; x++) {
      moving += Math.round(texel(R, x, y)[0] * 255);
      failed += Math.round(texel(R, x, y)[1] * 255);
    }
  }
  const share = moving > 0 ? failed / moving : 0;
  return image(1, 1, () => [share, moving / Math.max(blocks, 1), share > FRAME_FAIL ? 1 : 0, 1]);
}

const motionOf = (b) => [Math.round(b[0] * 255) - 128, Math.round(b[1] * 255) - 128];

/**
 * The made picture at `when`, in picture pixels (texel rows top first). `bests`, when given,
 * takes each pixel's best mismatch (undefined where the pixel took B before any search).
 */
export function between(A, B, F, St, { when, auto = false, bests = null }) {
  const { width: w, height: h } = B;
  const out = image(w, h);
  const isBetween = when < 1;
  const block = (kx, ky) => texel(F, kx, ky);
  const mismatch = (px, py, [ux, uy]) => {
    let s = 0;
    for (const [ox, oy] of [[0, 0], [1, 0], [-1, 0], [0, 1], [0, -1]]) {
      s += diff(sample(A, px + ox - 2 * when * ux, py + oy - 2 * when * uy),
        sample(B, px + ox - 2 * (when - 1) * ux, py + oy - 2 * (when - 1) * uy));
    }
    return s / 5;
  };
  const failedMatch = auto && texel(St, 0, 0)[2] > 0.5;
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const px = x + 0.5;
      const py = y + 0.5;
      const b = Array.from(texel(B, x, y));
      const kx = Math.floor(px / 16);
      const ky = Math.floor(py / 16);
      if (failedMatch || (isBetween && block(kx, ky)[3] < 0.5)) {
        put(out, x, y, b);
        continue;
      }
      let best = isBetween ? mismatch(px, py, [0, 0]) : MATCH_PIXEL + 1;
      if (isBetween && best <= STILL) {
        put(out, x, y, b);
        continue;
      }
      let pick = [0, 0];
      const candidates = [];
      if (isBetween) {
        const sx = px / 16 - kx < 0.5 ? -1 : 1;
        const sy = py / 16 - ky < 0.5 ? -1 : 1;
        for (const [dx, dy] of [[0, 0], [sx, 0], [0, sy], [sx, sy]]) candidates.push(motionOf(block(kx + dx, ky + dy)));
      } else {
        for (let dy = -1; dy <= 1; dy++) {
          for (let dx = -1; dx <= 1; dx++) {
            const u = motionOf(block(kx + dx, ky + dy));
            const carried = block(Math.floor((px - 2 * (when - 1) * u[0]) / 16), Math.floor((py - 2 * (when - 1) * u[1]) / 16));
            const cu = motionOf(carried);
            if (carried[3] > 0.5 && cu[0] === u[0] && cu[1] === u[1]) candidates.push(u);
          }
        }
      }
      for (const u of candidates) {
        const m = mismatch(px, py, u);
        if (m < best) best = m, pick = u;
      }
      if (bests) bests[y * w + x] = best;
      if (best > MATCH_PIXEL) {
        put(out, x, y, b);
        continue;
      }
      const later = sample(B, px - 2 * (when - 1) * pick[0], py - 2 * (when - 1) * pick[1]);
      if (!isBetween) {
        put(out, x, y, [later[0], later[1], later[2], 1]);
        continue;
      }
      const a = sample(A, px - 2 * when * pick[0], py - 2 * when * pick[1]);
      put(out, x, y, [(a[0] + later[0]) / 2, (a[1] + later[1]) / 2, (a[2] + later[2]) / 2, 1]);
    }
  }
  return out;
}

const TAPS = [[0, -1], [1, -1], [-1, 0], [0, 0], [1, 0], [2, 0], [-1, 1], [0, 1], [1, 1], [2, 1], [0, 2], [1, 2]];

/** Edge-adaptive upsampling of `frame` to width x height, addressed by fragment position. */
export function easu(frame, width, height) {
  const out = image(width, height);
  const el = (c) => 0.5 * c[2] + 0.5 * c[0] + c[1];
  for (let j = 0; j < height; j++) {
    for (let i = 0; i < width; i++) {
      const ppx = ((i + 0.5) * frame.width) / width - 0.5;
      const ppy = ((j + 0.5) * frame.height) / height - 0.5;
      const fx = Math.floor(ppx);
      const fy = Math.floor(ppy);
      const x = ppx - fx;
      const y = ppy - fy;
      const c = TAPS.map(([dx, dy]) => Array.from(texel(frame, fx + dx, fy + dy)));
      const l = c.map(el);
      let dir = [0, 0];
      let len = 0;
      const edge = (w, a, le, ce, r, be) => {
        const dx = r - le;
        const dy = be - a;
        const lx = Math.min(1, Math.max(0, Math.abs(dx) / Math.max(Math.abs(r - ce), Math.abs(ce - le), 0.000001)));
        const ly = Math.min(1, Math.max(0, Math.abs(dy) / Math.max(Math.abs(be - ce), Math.abs(ce - a), 0.000001)));
        dir = [dir[0] + dx * w, dir[1] + dy * w];
        len += (lx * lx + ly * ly) * w;
      };
      edge((1 - x) * (1 - y), l[0], l[2], l[3], l[4], l[7]);
      edge(x * (1 - y), l[1], l[3], l[4], l[5], l[8]);
      edge((1 - x) * y, l[3], l[6], l[7], l[8], l[10]);
      edge(x * y, l[4], l[7], l[8], l[9], l[11]);
      const d2 = dir[0] ** 2 + dir[1] ** 2;
      dir = d2 < 1 / 32768 ? [1, dir[1]] : [dir[0] / Math.sqrt(d2), dir[1] / Math.sqrt(d2)];
      len = (len * 0.5) ** 2;
      const stretch = (dir[0] ** 2 + dir[1] ** 2) / Math.max(Math.abs(dir[0]), Math.abs(dir[1]));
      const sAlong = 1 + (stretch - 1) * len;
      const sAcross = 1 - 0.5 * len;
      const lobe = 0.5 + (0.25 - 0.04 - 0.5) * len;
      const clip = 1 / lobe;
      const sum = [0, 0, 0];
      let total = 0;
      TAPS.forEach(([dx, dy], t) => {
        const ox = dx - x;
        const oy = dy - y;
        const vx = (ox * dir[0] + oy * dir[1]) * sAlong;
        const vy = (oy * dir[0] - ox * dir[1]) * sAcross;
        const dd = Math.min(vx * vx + vy * vy, clip);
        const w = (1.5625 * (0.4 * dd - 1) ** 2 - 0.5625) * (lobe * dd - 1) ** 2;
        for (let k = 0; k < 3; k++) sum[k] += c[t][k] * w;
        total += w;
      });
      const near = [c[3], c[4], c[7], c[8]];
      const v = [0, 1, 2].map((k) => {
        const lo = Math.min(...near.map((n) => n[k]));
        const hi = Math.max(...near.map((n) => n[k]));
        return Math.min(hi, Math.max(lo, sum[k] / total));
      });
      put(out, i, j, [...v, 1]);
    }
  }
  return out;
}

/** Contrast-adaptive sharpening, addressed by fragment position. */
export function rcas(E) {
  const out = image(E.width, E.height);
  const sharpness = 2 ** -RCAS_STOPS;
  for (let y = 0; y < E.height; y++) {
    for (let x = 0; x < E.width; x++) {
      const b = texel(E, x, y - 1);
      const d = texel(E, x - 1, y);
      const e = texel(E, x, y);
      const f = texel(E, x + 1, y);
      const h = texel(E, x, y + 1);
      let most = -Infinity;
      for (let k = 0; k < 3; k++) {
        const lo = Math.min(b[k], d[k], f[k], h[k]);
        const hi = Math.max(b[k], d[k], f[k], h[k]);
        const hitMin = -Math.min(lo, e[k]) / Math.max(4 * hi, 0.00001);
        const hitMax = (1 - Math.max(hi, e[k])) / Math.min(4 * lo - 4, -0.00001);
        most = Math.max(most, hitMin, hitMax);
      }
      const lobe = Math.max(-RCAS_LIMIT, Math.min(most, 0)) * sharpness;
      const v = [0, 1, 2].map((k) => (lobe * (b[k] + d[k] + f[k] + h[k]) + e[k]) / (4 * lobe + 1));
      put(out, x, y, [...v, 1]);
    }
  }
  return out;
}

/** The largest difference, in 255ths, between a reference and GPU bytes, and where. */
export function worst(ref, bytes, channels = 4) {
  let most = 0;
  let at = -1;
  for (let i = 0; i < ref.data.length; i++) {
    if (i % 4 >= channels) continue;
    const d = Math.abs(ref.data[i] * 255 - bytes[i]);
    if (d > most) most = d, at = i;
  }
  const px = at >> 2;
  return { most, x: px % ref.width, y: Math.floor(px / ref.width), channel: at % 4 };
}
