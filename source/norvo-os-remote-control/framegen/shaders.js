// The GLSL of every pass. Each draws one quad over its whole target; the quad's
// texture coordinates are flipped so a picture uploaded top row first stands
// upright on the canvas, while passes that address texels by fragment position
// keep each target's own orientation.
import { STILL_GLSL, SEARCH, FINE, LAMBDA, MATCH_BLOCK, MATCH_PIXEL, FRAME_FAIL, RCAS_STOPS, RCAS_LIMIT } from './schedule.js';

// Sampler name -> texture unit; every target keeps its unit for its whole life.
export const UNITS = Object.freeze({ A: 0, B: 1, small: 2, field: 3, rows: 4, stats: 5, frame: 6, easu: 7 });

/** [Pure] A number as a GLSL float literal. */
const f = (x) => {
  const s = String(x);
  return /[.e]/.test(s) ? s : `${s}.0`;
};

export const VERTEX = `#version 300 es
precision highp float;
out vec2 uv;
void main() {
  vec2 corner = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  uv = vec2(corner.x, 1.0 - corner.y);
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}`;

/** [Pure] The sampler declarations of the named textures. */
const samplers = (names) => names.map((n) => `uniform sampler2D ${n};`).join('\n');

/** [Pure] A fragment shader's head: version, precision, the samplers and the shared helpers. */
const header = (names) => `#version 300 es
precision highp float;
precision highp int;
precision highp sampler2D;
in vec2 uv;
out vec4 outColor;
uniform vec2 size;
uniform float blocks;
uniform float auto_;
uniform float when;
${samplers(names)}
float luma(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }
float diff(vec3 a, vec3 b) { vec3 d = abs(a - b); return max(d.r, max(d.g, d.b)); }
`;

const COPY = `${header(['B'])}
void main() { outColor = texture(B, uv); }`;

// Quarter size: mean luma of A and B and their largest colour difference over 4x4 pixels.
const SMALL = `${header(['A', 'B'])}
void main() {
  ivec2 s = ivec2(gl_FragCoord.xy);
  ivec2 last = ivec2(size) - 1;
  float la = 0.0, lb = 0.0, damage = 0.0;
  for (int j = 0; j < 4; j++) for (int i = 0; i < 4; i++) {
    ivec2 q = clamp(s * 4 + ivec2(i, j), ivec2(0), last);
    vec3 a = texelFetch(A, q, 0).rgb;
    vec3 b = texelFetch(B, q, 0).rgb;
    la += luma(a);
    lb += luma(b);
    damage = max(damage, diff(a, b));
  }
  outColor = vec4(la / 16.0, lb / 16.0, damage, 1.0);
}`;

// One texel per 16x16 block: the half motion from A to B, its error, alpha 1 when moving.
const FIELD = `${header(['A', 'B', 'small'])}
ivec2 smallLast;
ivec2 last;
float sa(ivec2 c) { return texelFetch(small, clamp(c, ivec2(0), smallLast), 0).r; }
float sb(ivec2 c) { return texelFetch(small, clamp(c, ivec2(0), smallLast), 0).g; }
float fa(ivec2 p) { return luma(texelFetch(A, clamp(p, ivec2(0), last), 0).rgb); }
float fb(ivec2 p) { return luma(texelFetch(B, clamp(p, ivec2(0), last), 0).rgb); }
void main() {
  ivec2 k = ivec2(gl_FragCoord.xy);
  smallLast = textureSize(small, 0) - 1;
  last = ivec2(size) - 1;
  float moved = 0.0;
  for (int j = 0; j < 4; j++) for (int i = 0; i < 4; i++)
    moved = max(moved, texelFetch(small, clamp(k * 4 + ivec2(i, j), ivec2(0), smallLast), 0).b);
  if (moved <= ${f(STILL_GLSL)}) { outColor = vec4(128.0 / 255.0, 128.0 / 255.0, 0.0, 0.0); return; }
  float best = 1e30;
  ivec2 coarse = ivec2(0);
  for (int uy = -${SEARCH}; uy <= ${SEARCH}; uy++) for (int ux = -${SEARCH}; ux <= ${SEARCH}; ux++) {
    ivec2 u = ivec2(ux, uy);
    float sum = 0.0;
    for (int j = 0; j < 4; j++) for (int i = 0; i < 4; i++) {
      ivec2 c = k * 4 + ivec2(i, j);
      sum += abs(sa(c - u) - sb(c + u)) + 0.5 * (abs(sb(c) - sa(c - 2 * u)) + abs(sa(c) - sb(c + 2 * u)));
    }
    float cost = sum / 32.0 + ${f(LAMBDA)} * float(abs(ux) + abs(uy));
    if (cost < best) { best = cost; coarse = u; }
  }
  best = 1e30;
  float error = 0.0;
  ivec2 pick = ivec2(0);
  int centres = coarse == ivec2(0) ? 1 : 2;
  for (int n = 0; n < centres; n++) {
    ivec2 centre = n == 0 ? coarse * 4 : ivec2(0);
    for (int vy = -${FINE}; vy <= ${FINE}; vy++) for (int vx = -${FINE}; vx <= ${FINE}; vx++) {
      ivec2 v = centre + ivec2(vx, vy);
      float e = 0.0;
      for (int j = 0; j < 8; j++) for (int i = 0; i < 8; i++) {
        ivec2 p = k * 16 + 2 * ivec2(i, j);
        e += abs(fa(p - v) - fb(p + v));
      }
      e /= 64.0;
      float cost = e + ${f(LAMBDA)} * 0.25 * float(abs(v.x) + abs(v.y));
      if (cost < best) { best = cost; error = e; pick = v; }
    }
  }
  outColor = vec4((vec2(pick) + 128.0) / 255.0, error, 1.0);
}`;

// One texel per 128 blocks of a block row: moving blocks and unmatched ones, in 255ths.
const ROWS = `${header(['field'])}
void main() {
  ivec2 t = ivec2(gl_FragCoord.xy);
  int across = textureSize(field, 0).x;
  float moving = 0.0, failed = 0.0;
  for (int i = 0; i < 128; i++) {
    int x = t.x * 128 + i;
    if (x >= across) break;
    vec4 b = texelFetch(field, ivec2(x, t.y), 0);
    if (b.a > 0.5) {
      moving += 1.0;
      if (b.b > ${f(MATCH_BLOCK)}) failed += 1.0;
    }
  }
  outColor = vec4(moving / 255.0, failed / 255.0, 0.0, 1.0);
}`;

// 1x1: the unmatched share of moving blocks, the moving share, and the verdict.
const STATS = `${header(['rows'])}
void main() {
  ivec2 n = textureSize(rows, 0);
  float moving = 0.0, failed = 0.0;
  for (int y = 0; y < n.y; y++) for (int x = 0; x < n.x; x++) {
    vec4 r = texelFetch(rows, ivec2(x, y), 0);
    moving += round(r.r * 255.0);
    failed += round(r.g * 255.0);
  }
  float share = moving > 0.0 ? failed / moving : 0.0;
  outColor = vec4(share, moving / max(blocks, 1.0), share > ${f(FRAME_FAIL)} ? 1.0 : 0.0, 1.0);
}`;

// The picture at "when" (0.5 between A and B, 2 one interval ahead of B).
const BETWEEN = `${header(['A', 'B', 'field', 'stats'])}
ivec2 fieldLast;
// Linear filtering, but a texel centre (every whole motion lands on one) is
// fetched as it is: filtering there may add rounding that breaks a tie.
vec3 at(sampler2D t, vec2 q) {
  vec2 s = q - 0.5;
  if (s != floor(s)) return texture(t, q / size).rgb;
  return texelFetch(t, clamp(ivec2(s), ivec2(0), ivec2(size) - 1), 0).rgb;
}
vec4 blockAt(ivec2 k) { return texelFetch(field, clamp(k, ivec2(0), fieldLast), 0); }
vec2 motion(vec4 b) { return round(b.rg * 255.0) - 128.0; }
float mismatch(vec2 p, vec2 u) {
  vec2 oa = -2.0 * when * u;
  vec2 ob = -2.0 * (when - 1.0) * u;
  float s = diff(at(A, p + oa), at(B, p + ob));
  s += diff(at(A, p + vec2(1.0, 0.0) + oa), at(B, p + vec2(1.0, 0.0) + ob));
  s += diff(at(A, p + vec2(-1.0, 0.0) + oa), at(B, p + vec2(-1.0, 0.0) + ob));
  s += diff(at(A, p + vec2(0.0, 1.0) + oa), at(B, p + vec2(0.0, 1.0) + ob));
  s += diff(at(A, p + vec2(0.0, -1.0) + oa), at(B, p + vec2(0.0, -1.0) + ob));
  return s / 5.0;
}
void main() {
  vec2 p = uv * size;
  // at the pair's own size p is a pixel centre, give or take the interpolation's rounding
  vec2 centre = floor(p) + 0.5;
  if (all(lessThan(abs(p - centre), vec2(1.0 / 512.0)))) p = centre;
  vec4 b = vec4(at(B, p), 1.0);
  bool between = when < 1.0;
  fieldLast = textureSize(field, 0) - 1;
  ivec2 k = ivec2(floor(p / 16.0));
  if (auto_ > 0.5 && texelFetch(stats, ivec2(0), 0).b > 0.5) { outColor = b; return; }
  if (between && blockAt(k).a < 0.5) { outColor = b; return; }
  float best = between ? mismatch(p, vec2(0.0)) : ${f(MATCH_PIXEL)} + 1.0;
  if (between && best <= ${f(STILL_GLSL)}) { outColor = b; return; }
  vec2 pick = vec2(0.0);
  if (between) {
    ivec2 side = ivec2(fract(p.x / 16.0) < 0.5 ? -1 : 1, fract(p.y / 16.0) < 0.5 ? -1 : 1);
    ivec2 near[4] = ivec2[4](k, k + ivec2(side.x, 0), k + ivec2(0, side.y), k + side);
    for (int i = 0; i < 4; i++) {
      vec2 u = motion(blockAt(near[i]));
      float m = mismatch(p, u);
      if (m < best) { best = m; pick = u; }
    }
  } else {
    for (int dy = -1; dy <= 1; dy++) for (int dx = -1; dx <= 1; dx++) {
      vec2 u = motion(blockAt(k + ivec2(dx, dy)));
      vec4 carried = blockAt(ivec2(floor((p - 2.0 * (when - 1.0) * u) / 16.0)));
      if (carried.a <= 0.5 || motion(carried) != u) continue;
      float m = mismatch(p, u);
      if (m < best) { best = m; pick = u; }
    }
  }
  vec3 later = at(B, p - 2.0 * (when - 1.0) * pick);
  if (best > ${f(MATCH_PIXEL)}) { outColor = b; return; }
  outColor = vec4(between ? (at(A, p - 2.0 * when * pick) + later) * 0.5 : later, 1.0);
}`;

// Edge-adaptive upsampling of the frame target (the picture's size) to the canvas's size.
const EASU = `${header(['frame'])}
ivec2 last;
vec3 tap(ivec2 q) { return texelFetch(frame, clamp(q, ivec2(0), last), 0).rgb; }
float el(vec3 c) { return 0.5 * c.b + 0.5 * c.r + c.g; }
void edge(inout vec2 dir, inout float len, float w, float a, float l, float c, float r, float b) {
  float dx = r - l;
  float dy = b - a;
  float lx = clamp(abs(dx) / max(max(abs(r - c), abs(c - l)), 0.000001), 0.0, 1.0);
  float ly = clamp(abs(dy) / max(max(abs(b - c), abs(c - a)), 0.000001), 0.0, 1.0);
  dir += vec2(dx, dy) * w;
  len += (lx * lx + ly * ly) * w;
}
const ivec2 OFF[12] = ivec2[12](ivec2(0, -1), ivec2(1, -1), ivec2(-1, 0), ivec2(0, 0), ivec2(1, 0), ivec2(2, 0),
  ivec2(-1, 1), ivec2(0, 1), ivec2(1, 1), ivec2(2, 1), ivec2(0, 2), ivec2(1, 2));
void main() {
  vec2 picture = vec2(textureSize(frame, 0));
  last = ivec2(picture) - 1;
  vec2 pp = gl_FragCoord.xy * picture / size - 0.5;
  vec2 base = floor(pp);
  vec2 fr = pp - base;
  ivec2 f0 = ivec2(base);
  vec3 c[12];
  float l[12];
  for (int i = 0; i < 12; i++) { c[i] = tap(f0 + OFF[i]); l[i] = el(c[i]); }
  float x = fr.x, y = fr.y;
  vec2 dir = vec2(0.0);
  float len = 0.0;
  edge(dir, len, (1.0 - x) * (1.0 - y), l[0], l[2], l[3], l[4], l[7]);
  edge(dir, len, x * (1.0 - y), l[1], l[3], l[4], l[5], l[8]);
  edge(dir, len, (1.0 - x) * y, l[3], l[6], l[7], l[8], l[10]);
  edge(dir, len, x * y, l[4], l[7], l[8], l[9], l[11]);
  float d2 = dot(dir, dir);
  if (d2 < 1.0 / 32768.0) dir = vec2(1.0, dir.y); else dir *= inversesqrt(d2);
  len *= 0.5;
  len *= len;
  float stretch = dot(dir, dir) / max(abs(dir.x), abs(dir.y));
  vec2 scale = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
  float lobe = 0.5 + (0.25 - 0.04 - 0.5) * len;
  float clip = 1.0 / lobe;
  vec3 sum = vec3(0.0);
  float total = 0.0;
  for (int i = 0; i < 12; i++) {
    vec2 o = vec2(OFF[i]) - fr;
    vec2 v = vec2(o.x * dir.x + o.y * dir.y, o.y * dir.x - o.x * dir.y) * scale;
    float dd = min(dot(v, v), clip);
    float wb = 0.4 * dd - 1.0;
    float wa = lobe * dd - 1.0;
    float w = (1.5625 * wb * wb - 0.5625) * wa * wa;
    sum += c[i] * w;
    total += w;
  }
  vec3 lo = min(min(c[3], c[4]), min(c[7], c[8]));
  vec3 hi = max(max(c[3], c[4]), max(c[7], c[8]));
  outColor = vec4(clamp(sum / total, lo, hi), 1.0);
}`;

// Contrast-adaptive sharpening of the easu target onto the canvas.
const RCAS = `${header(['easu'])}
ivec2 last;
vec3 at(ivec2 q) { return texelFetch(easu, clamp(q, ivec2(0), last), 0).rgb; }
void main() {
  last = textureSize(easu, 0) - 1;
  ivec2 p = ivec2(gl_FragCoord.xy);
  vec3 b = at(p + ivec2(0, -1));
  vec3 d = at(p + ivec2(-1, 0));
  vec3 e = at(p);
  vec3 f = at(p + ivec2(1, 0));
  vec3 h = at(p + ivec2(0, 1));
  vec3 lo = min(min(b, d), min(f, h));
  vec3 hi = max(max(b, d), max(f, h));
  vec3 hitMin = -min(lo, e) / max(4.0 * hi, vec3(0.00001));
  vec3 hitMax = (1.0 - max(hi, e)) / min(4.0 * lo - 4.0, vec3(-0.00001));
  vec3 per = max(hitMin, hitMax);
  float lobe = max(-${f(RCAS_LIMIT)}, min(max(per.r, max(per.g, per.b)), 0.0)) * ${f(2 ** -RCAS_STOPS)};
  outColor = vec4((lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0), 1.0);
}`;

// Pass name -> [fragment source, the samplers it reads]
export const PASSES = Object.freeze({
  copy: [COPY, ['B']],
  small: [SMALL, ['A', 'B']],
  field: [FIELD, ['A', 'B', 'small']],
  rows: [ROWS, ['field']],
  stats: [STATS, ['rows']],
  between: [BETWEEN, ['A', 'B', 'field', 'stats']],
  easu: [EASU, ['frame']],
  rcas: [RCAS, ['easu']],
});
