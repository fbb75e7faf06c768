// The frame-generation passes and presenter on Chromium's WebGL2, held against
// the JavaScript references; run from framegen.browser.test.mjs.
import { assert } from '../../../testbed/page-assert.mjs';
import { Gpu, frameGenPresenter, CONTEXT_ATTRIBUTES, RESTORE_WAIT_MS } from '../framegen.js';
import * as ref from './framegen-reference.mjs';

const W = 72; // not whole blocks either way: the edge blocks are clamped
const H = 56;

// A repeatable texture, well away from the background, so a match is never ambiguous.
const hash = (x, y, c) => {
  let n = (x * 374761393 + y * 668265263 + c * 2147483647) >>> 0;
  n = Math.imul(n ^ (n >>> 13), 1274126177) >>> 0;
  return ((n ^ (n >>> 16)) >>> 0) / 4294967296;
};
const BACK = [0.1, 0.12, 0.15, 1];
const texture = (x, y) => [0.35 + 0.65 * hash(x, y, 0), 0.35 + 0.65 * hash(x, y, 1), 0.35 + 0.65 * hash(x, y, 2), 1];

// A textured square (20x20 unless told) at (sx, sy) on a flat background.
const square = (sx, sy, w = W, h = H, side = 20) =>
  ref.image(w, h, (x, y) => (x >= sx && x < sx + side && y >= sy && y < sy + side ? texture(x - sx, y - sy) : BACK));
const noise = (seed, w = W, h = H) => ref.image(w, h, (x, y) => [hash(x, y, seed), hash(x, y, seed + 1), hash(x, y, seed + 2), 1]);

const bytesOf = (img) => Uint8ClampedArray.from(img.data, (v) => Math.round(v * 255));
const imageData = (img) => new ImageData(bytesOf(img), img.width, img.height);
const bitmap = (img) => createImageBitmap(imageData(img), { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });

function glCanvas(width, height) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  document.body.append(canvas);
  return canvas;
}

function readFbo(gl, fbo, width, height) {
  const out = new Uint8Array(width * height * 4);
  gl.bindFramebuffer(gl.FRAMEBUFFER, fbo);
  gl.readPixels(0, 0, width, height, gl.RGBA, gl.UNSIGNED_BYTE, out);
  return out;
}
const readTarget = (gpu, name) => {
  const t = gpu.targets[name];
  return { width: t.width, height: t.height, bytes: readFbo(gpu.gl, t.fbo, t.width, t.height) };
};
const asImage = ({ width, height, bytes }) => ref.fromBytes(width, height, bytes);

// The canvas read back with its rows turned top first, as the picture's texels are.
function readCanvas(gl) {
  const { width, height } = gl.canvas;
  const up = readFbo(gl, null, width, height);
  const out = new Uint8Array(up.length);
  for (let y = 0; y < height; y++) out.set(up.subarray((height - 1 - y) * width * 4, (height - y) * width * 4), y * width * 4);
  return out;
}

function sameBytes(got, want, label) {
  const i = got.findIndex((v, k) => v !== want[k]);
  assert.ok(i < 0 && got.length === want.length, `${label}: byte ${i} is ${got[i]}, not ${want[i]}`);
}

function within(refImg, bytes, label, channels = 4) {
  const w = ref.worst(refImg, bytes, channels);
  assert.ok(w.most <= 1.0001, `${label}: off by ${w.most.toFixed(2)}/255 at ${w.x},${w.y} channel ${w.channel}`);
}

// A pair on a fresh GPU side: A shown, then B uploaded.
function pair(a, b, canvasSize = [a.width, a.height]) {
  const canvas = glCanvas(...canvasSize);
  const gl = canvas.getContext('webgl2', CONTEXT_ATTRIBUTES);
  const gpu = new Gpu(gl);
  gpu.upload(imageData(a), a.width, a.height);
  gpu.show();
  gpu.upload(imageData(b), b.width, b.height);
  assert.equal(gpu.paired, true);
  return { gl, gpu };
}

// Every analysis pass against its reference, each fed the GPU's own inputs.
function checkAnalysis(gpu, a, b) {
  const S = readTarget(gpu, 'small');
  within(ref.small(a, b), S.bytes, 'small');
  const F = readTarget(gpu, 'field');
  within(ref.field(a, b, asImage(S)), F.bytes, 'field');
  const R = readTarget(gpu, 'rows');
  within(ref.rows(asImage(F)), R.bytes, 'rows');
  const St = readTarget(gpu, 'stats');
  within(ref.stats(asImage(R), F.width * F.height), St.bytes, 'stats');
  return { F: asImage(F), St: asImage(St) };
}

export async function passesMatchTheirReferences() {
  const cases = [
    ['a square moved right', square(20, 18), square(24, 18)],
    ['a square moved down and left', square(30, 10), square(26, 16)],
    ['a fast square', square(4, 4), square(40, 30)],
    ['noise', noise(1), noise(7)],
  ];
  for (const [label, a, b] of cases) {
    for (const [when, auto] of [[0.5, false], [0.5, true], [2, false]]) {
      const { gl, gpu } = pair(a, b);
      gpu.made(when, auto);
      const { F, St } = checkAnalysis(gpu, a, b);
      within(ref.between(a, b, F, St, { when, auto }), readCanvas(gl), `${label}: between at ${when}${auto ? ' (auto)' : ''}`);
      gpu.release();
    }
  }
}

export async function aStillPictureGivesExactlyB() {
  const a = square(20, 18);
  const { gl, gpu } = pair(a, a);
  gpu.made(0.5, true);
  const F = readTarget(gpu, 'field');
  assert.ok(asImage(F).data.every((v, i) => i % 4 !== 3 || v === 0), 'every block is still');
  sameBytes(readCanvas(gl), bytesOf(a), 'a still pair');
}

// A change of at most three levels a channel is still, on whatever side of
// 3/255 this GPU's conversion of an 8-bit texel lands.
export async function aChangeOfThreeLevelsIsStill() {
  const level = (v) => [v / 255, v / 255, v / 255, 1];
  for (const v of [0, 37, 128, 201, 252]) {
    const a = ref.image(W, H, () => level(v));
    const b = ref.image(W, H, () => level(v + 3));
    const { gl, gpu } = pair(a, b);
    gpu.made(0.5, false);
    const F = asImage(readTarget(gpu, 'field'));
    assert.ok(F.data.every((x, i) => i % 4 !== 3 || x === 0), `${v} to ${v + 3}: every block is still`);
    sameBytes(readCanvas(gl), bytesOf(b), `${v} to ${v + 3}: exactly B`);
    gpu.release();
  }
  // beside a moving square, a background three levels lighter keeps B's pixels
  const lighter = (img) => ({ ...img, data: img.data.map((x, i) => (i % 4 !== 3 && x === BACK[i % 4] ? x + 3 / 255 : x)) });
  const a = square(20, 18);
  const b = lighter(square(24, 18));
  const { gl, gpu } = pair(a, b);
  gpu.made(0.5, false);
  const got = readCanvas(gl);
  const want = bytesOf(b);
  const bare = (x, y) => x < 18 || x > 45 || y < 16 || y > 39; // the cross never reaches the square
  const off = [];
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const i = (y * W + x) * 4;
      if (bare(x, y) && [0, 1, 2].some((c) => got[i + c] !== want[i + c])) off.push(`${x},${y}`);
    }
  }
  assert.deepEqual(off, [], 'background pixels show B');
  gpu.release();
}

export async function aSquareMovedFourPixelsIsHalfWayInBetween() {
  const X = 24;
  const Y = 18;
  for (const side of [20, 32]) {
    for (const [dx, dy] of [[4, 0], [0, 4], [-4, 0], [0, -4], [-4, 4], [4, 4]]) {
      const a = square(X, Y, 96, 80, side);
      const b = square(X + dx, Y + dy, 96, 80, side);
      const { gl, gpu } = pair(a, b);
      gpu.made(0.5, false);
      const got = ref.fromBytes(96, 80, readCanvas(gl));
      const want = square(X + dx / 2, Y + dy / 2, 96, 80, side);
      // Moving diagonally, the two corners that neither picture covers look still
      // (background in both): they keep the background.
      const inside = (x, y, sx, sy) => x >= sx && x < sx + side && y >= sy && y < sy + side;
      const bare = (x, y) => !inside(x, y, X, Y) && !inside(x, y, X + dx, Y + dy);
      const off = [];
      for (let y = 0; y < 80; y++) {
        for (let x = 0; x < 96; x++) {
          const d = Math.max(...[0, 1, 2].map((c) => Math.abs(ref.texel(got, x, y)[c] - ref.texel(want, x, y)[c])));
          const keptB = Math.abs(ref.texel(got, x, y)[0] - ref.texel(b, x, y)[0]) < 0.5 / 255;
          if (d > 1.0001 / 255 && !(bare(x, y) && keptB)) off.push(`${x},${y}`);
        }
      }
      assert.deepEqual(off, [], `a ${side} px square moved ${dx},${dy}`);
      gpu.release();
    }
  }
}

export async function pixelsNoMotionExplainsShowBAndAutoHearsTheFailure() {
  const a = noise(1);
  const b = noise(11);
  const { gl, gpu } = pair(a, b);
  gpu.made(0.5, false);
  const F = asImage(readTarget(gpu, 'field'));
  const bests = [];
  ref.between(a, b, F, asImage(readTarget(gpu, 'stats')), { when: 0.5, bests });
  const got = readCanvas(gl);
  const want = bytesOf(b);
  let unmatched = 0;
  for (let i = 0; i < W * H; i++) {
    if (!(bests[i] > 0.2)) continue;
    unmatched++;
    sameBytes(got.subarray(i * 4, i * 4 + 4), want.subarray(i * 4, i * 4 + 4), `pixel ${i % W},${Math.floor(i / W)}`);
  }
  assert.ok(unmatched > (W * H) / 2, `most noise pixels find no motion (${unmatched})`);
  // the verdict comes back through the fence, a task or more later
  let verdict;
  for (let i = 0; i < 200 && verdict === undefined; i++) {
    await new Promise((r) => setTimeout(r, 5));
    verdict = gpu.poll();
  }
  assert.equal(verdict, true);
  assert.equal(gpu.poll(), undefined, 'one verdict per read-back');
  const still = pair(square(20, 18), square(20, 18)).gpu;
  still.made(0.5, true);
  for (let i = 0; i < 200 && (verdict = still.poll()) === undefined; i++) await new Promise((r) => setTimeout(r, 5));
  assert.equal(verdict, false);
}

// The context with the read-back's calls noted in order: the fence tests, the
// pixel-pack buffer's writes (readPixels into it, new storage) and its reads.
function watchedReadBack(gl) {
  const calls = [];
  const signalled = new Set([gl.ALREADY_SIGNALED, gl.CONDITION_SATISFIED]);
  const watched = {
    clientWaitSync(sync, flags, timeout) {
      const status = gl.clientWaitSync(sync, flags, timeout);
      calls.push(['wait', timeout, signalled.has(status)]);
      return status;
    },
    readPixels(...args) {
      if (gl.getParameter(gl.PIXEL_PACK_BUFFER_BINDING)) calls.push(['write']);
      return gl.readPixels(...args);
    },
    bufferData(target, ...rest) {
      if (target === gl.PIXEL_PACK_BUFFER) calls.push(['storage']);
      return gl.bufferData(target, ...rest);
    },
    getBufferSubData(...args) {
      calls.push(['read']);
      return gl.getBufferSubData(...args);
    },
  };
  const proxy = new Proxy(gl, {
    get(target, key) {
      if (key in watched) return watched[key];
      const v = Reflect.get(target, key);
      return typeof v === 'function' ? v.bind(target) : v;
    },
  });
  return { proxy, calls };
}

// Many verdicts in a row, as a stream at 30 frames a second gives them: the fence is only
// tested (timeout 0), the buffer is read only after its fence signalled, and each read-back
// writes fresh storage: the browser keeps a read buffer's copy after the read, and writing
// the same storage again throws that copy away ("written again before being read back").
export async function theReadBackNeverWaitsAndNeverWritesStorageTwice() {
  const canvas = glCanvas(W, H);
  const { proxy, calls } = watchedReadBack(canvas.getContext('webgl2', CONTEXT_ATTRIBUTES));
  const gpu = new Gpu(proxy);
  const verdicts = [];
  for (let i = 0; i < 12; i++) {
    gpu.upload(imageData(square(20 + (i % 2) * 4, 18)), W, H);
    gpu.show();
    gpu.upload(imageData(square(24 - (i % 2) * 4, 18)), W, H);
    gpu.made(0.5, true);
    let verdict;
    for (let k = 0; k < 200 && (verdict = gpu.poll()) === undefined; k++) await new Promise((r) => setTimeout(r, 5));
    verdicts.push(verdict);
  }
  assert.deepEqual(verdicts, Array(12).fill(false), 'a verdict for every made picture');
  assert.ok(calls.filter((c) => c[0] === 'wait').every((c) => c[1] === 0), 'the fence is tested, never waited for');
  let written = false; // the storage holds a read-back not read yet
  let signalled = false;
  for (const [what, , done] of calls) {
    if (what === 'wait') signalled = done;
    if (what === 'write') {
      assert.ok(!written, 'a read-back written into storage that already held one');
      written = true;
      signalled = false;
    }
    if (what === 'read') assert.ok(written && signalled, 'read only after its fence signalled');
    if (what === 'storage') written = false;
  }
  assert.equal(calls.filter((c) => c[0] === 'read').length, 12);
  gpu.release();
  canvas.remove();
}

export async function theUpscalerMatchesAndNeverRings() {
  const pictures = [
    ['flat', ref.image(24, 16, () => [0.4, 0.6, 0.2, 1])],
    ['edges', ref.image(24, 16, (x, y) => (x < 9 || (y > 10 && x > 15) ? [0.9, 0.8, 0.1, 1] : [0.05, 0.1, 0.3, 1]))],
    ['noise', noise(3, 24, 16)],
  ];
  for (const [label, pic] of pictures) {
    for (const size of [[60, 40], [37, 16], [24, 29]]) {
      const { gl, gpu } = pair(pic, pic, size);
      gpu.show();
      const frame = asImage(readTarget(gpu, 'frame'));
      const E = readTarget(gpu, 'easu');
      const easuRef = ref.easu(frame, ...size);
      within(easuRef, E.bytes, `${label} ${size}: easu`, 3);
      const out = readFbo(gl, null, ...size);
      within(ref.rcas(asImage(E)), out, `${label} ${size}: rcas`, 3);
      if (label === 'flat') {
        for (const bytes of [E.bytes, out]) {
          for (let i = 0; i < bytes.length; i += 4) assert.deepEqual(Array.from(bytes.subarray(i, i + 3)), [102, 153, 51], `${label} stays flat`);
        }
      }
      // no ringing: every easu pixel lies within its four nearest picture pixels; the
      // sharpener's limiter keeps it from clipping (its exact values never leave 0..1)
      const e = asImage(E);
      for (let j = 0; j < size[1]; j++) {
        for (let i = 0; i < size[0]; i++) {
          const px = ((i + 0.5) * frame.width) / size[0] - 0.5;
          const py = ((j + 0.5) * frame.height) / size[1] - 0.5;
          const near = [[0, 0], [1, 0], [0, 1], [1, 1]].map(([dx, dy]) => ref.texel(frame, Math.floor(px) + dx, Math.floor(py) + dy));
          for (let c = 0; c < 3; c++) {
            const v = E.bytes[(j * size[0] + i) * 4 + c];
            const lo = Math.round(Math.min(...near.map((n) => n[c])) * 255);
            const hi = Math.round(Math.max(...near.map((n) => n[c])) * 255);
            assert.ok(v >= lo - 1 && v <= hi + 1, `${label}: easu rings at ${i},${j}: ${v} outside ${lo}..${hi}`);
          }
        }
      }
      assert.ok(ref.rcas(e).data.every((v) => v >= 0 && v <= 1), `${label}: rcas clips`);
    }
  }
}

export async function madePicturesGoThroughTheUpscalerToo() {
  const a = square(20, 18);
  const b = square(24, 18);
  const { gl, gpu } = pair(a, b, [W * 2, H * 2]);
  gpu.made(0.5, false);
  const { F, St } = checkAnalysis(gpu, a, b);
  const mid = ref.between(a, b, F, St, { when: 0.5 });
  // the frame target is written through the flipped quad: its rows run bottom first
  const frame = readTarget(gpu, 'frame');
  const flipped = ref.image(W, H, (x, y) => Array.from(ref.texel(mid, x, H - 1 - y)));
  within(flipped, frame.bytes, 'the made picture in the frame target');
  const E = readTarget(gpu, 'easu');
  within(ref.easu(asImage(frame), W * 2, H * 2), E.bytes, 'easu of the made picture', 3);
  within(ref.rcas(asImage(E)), readFbo(gl, null, W * 2, H * 2), 'rcas of the made picture', 3);
}

// A WebGL2 context that refuses chosen passes, keeps what it made, and forwards the rest.
function refusingContext(refuse) {
  const made = [];
  const sources = new Map();
  const programs = new Map();
  const factory = (canvas) => {
    const gl = canvas.getContext('webgl2', CONTEXT_ATTRIBUTES);
    if (!gl) return null;
    const pass = (src) => (src.includes('motion(') ? 'between' : src.includes('ivec2 OFF') ? 'easu' : 'other');
    return new Proxy(gl, {
      get(target, prop) {
        const value = Reflect.get(target, prop);
        if (typeof value !== 'function') return value;
        if (prop === 'shaderSource') return (s, src) => (sources.set(s, pass(src)), target.shaderSource(s, src));
        if (prop === 'attachShader') return (p, s) => (sources.get(s) !== 'other' && programs.set(p, sources.get(s)), target.attachShader(p, s));
        if (prop === 'getShaderParameter') return (s, q) => (refuse.compile && refuse.compile === sources.get(s) ? false : target.getShaderParameter(s, q));
        if (prop === 'getShaderInfoLog') return (s) => (refuse.compile && refuse.compile === sources.get(s) ? 'ERROR: 0:1: refused here' : target.getShaderInfoLog(s));
        if (prop === 'getProgramParameter') return (p, q) => (refuse.link && refuse.link === programs.get(p) ? false : target.getProgramParameter(p, q));
        if (prop === 'getProgramInfoLog') return (p) => (refuse.link && refuse.link === programs.get(p) ? 'link refused here' : target.getProgramInfoLog(p));
        if (/^create(Texture|Framebuffer|Program|Shader|Buffer|VertexArray)$/.test(prop)) {
          return (...args) => {
            const o = target[prop](...args);
            if (canvas.isConnected) made.push([prop.slice(6), o]);
            return o;
          };
        }
        return value.bind(target);
      },
    });
  };
  return { factory, made };
}

export async function aRefusedPassGivesNoPresenterAndLeavesTheCanvasFor2d() {
  const cases = [
    [{ compile: 'between' }, 'frame generation between: ERROR: 0:1: refused here'],
    [{ link: 'easu' }, 'frame generation easu: link refused here'],
  ];
  for (const [refuse, words] of cases) {
    const canvas = glCanvas(16, 16);
    const logged = [];
    const presenter = frameGenPresenter(canvas, { mode: 'auto', context: refusingContext(refuse).factory, log: (t) => logged.push(t) });
    assert.equal(presenter, null);
    assert.deepEqual(logged, [words]);
    assert.ok(canvas.getContext('2d'), 'the canvas still takes a 2D context');
  }
  const canvas = glCanvas(16, 16);
  assert.equal(frameGenPresenter(canvas, { context: () => null }), null, 'no WebGL2: no presenter');
}

// Resolves after the event's dispatch has ended: a context may be restored only then.
const events = (target, name) =>
  new Promise((resolve) => target.addEventListener(name, () => setTimeout(resolve, 0), { once: true }));
const frame = () => new Promise((r) => requestAnimationFrame(r));

// The centre of what the canvas shows, as RGB bytes.
function centre(gl) {
  const px = new Uint8Array(4);
  gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  gl.readPixels(gl.canvas.width >> 1, gl.canvas.height >> 1, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
  return Array.from(px.subarray(0, 3));
}
const RED = ref.image(32, 32, () => [1, 0, 0, 1]);
const GREEN = ref.image(32, 32, () => [0, 1, 0, 1]);
const BLUE = ref.image(32, 32, () => [0, 0, 1, 1]);

export async function thePresenterDrawsAndMakesPicturesOnItsCanvas() {
  const canvas = glCanvas(32, 32);
  let t = 0;
  const p = frameGenPresenter(canvas, { mode: 'on', refreshHz: 60, now: () => t });
  assert.equal(p.kind, 'gl');
  assert.equal(p.sharper, true);
  assert.equal(canvas.frameGen, p.schedule);
  const gl = canvas.getContext('webgl2');
  p.draw(await bitmap(RED), false);
  assert.deepEqual(centre(gl), [255, 0, 0]);
  p.vsync();
  t = 33;
  p.draw(await bitmap(square(6, 6, 32, 32)), false); // made: the real one waits for the next callback
  assert.equal(p.schedule.counts.made, 1);
  assert.equal(p.staged, true);
  p.vsync(); // the made picture's frame
  p.vsync(); // the real one's
  assert.equal(p.staged, false);
  sameBytes(readCanvas(gl), bytesOf(square(6, 6, 32, 32)), 'the real picture');
  p.stop();
}

export async function aPictureMadeAheadCarriesTheMotionOn() {
  // a 50 fps stream at 60 Hz: Auto makes nothing between, but one picture ahead of a late one
  const canvas = glCanvas(48, 48);
  let t = 0;
  const p = frameGenPresenter(canvas, { mode: 'auto', refreshHz: 60, now: () => t });
  const gl = canvas.getContext('webgl2');
  p.draw(await bitmap(square(4, 14, 48, 48)), false);
  p.vsync();
  t = 20;
  p.draw(await bitmap(square(8, 14, 48, 48)), false);
  assert.equal(p.schedule.counts.made, 0);
  p.vsync();
  t = 40;
  p.vsync(); // the next real picture is late
  assert.equal(p.ahead(1), true);
  assert.equal(p.ahead(1), false, 'one draw a frame');
  assert.equal(p.schedule.counts.ahead, 1);
  // the square goes on to x = 12; the inside of its new place shows its texture
  const shown = readCanvas(gl);
  for (const [x, y] of [[16, 18], [22, 24], [28, 30]]) {
    const i = (y * 48 + x) * 4;
    const want = texture(x - 12, y - 14).slice(0, 3).map((v) => Math.round(v * 255));
    assert.deepEqual([...shown.subarray(i, i + 3)], want, `at ${x},${y}`);
  }
  p.stop();
}

export async function aLostContextIsRebuiltAndDrawingGoesOn() {
  const canvas = glCanvas(32, 32);
  let t = 0;
  const p = frameGenPresenter(canvas, { mode: 'auto', now: () => t });
  const gl = canvas.getContext('webgl2');
  const lose = gl.getExtension('WEBGL_lose_context');
  p.draw(await bitmap(RED), false);
  const lost = events(canvas, 'webglcontextlost');
  lose.loseContext();
  await lost;
  t = 20;
  p.draw(await bitmap(GREEN), false); // nothing to draw on: nothing happens
  p.vsync();
  assert.equal(p.ahead(1), false);
  const restored = events(canvas, 'webglcontextrestored');
  lose.restoreContext();
  await restored;
  t = 40;
  p.draw(await bitmap(BLUE), false);
  assert.deepEqual(centre(gl), [0, 0, 255]);
  assert.equal(p.kind, 'gl');
  p.vsync(); // the frame that shows blue
  p.vsync();
  t = 60;
  p.draw(await bitmap(GREEN), true);
  assert.deepEqual(centre(gl), [0, 255, 0]);
  await frame();
  p.stop();
}

// The 2D stand-in's centre pixel.
const standInCentre = (canvas) => {
  const over = canvas.nextElementSibling;
  assert.equal(over?.localName, 'canvas', 'a stand-in lies over the canvas');
  return Array.from(over.getContext('2d').getImageData(16, 16, 1, 1).data.subarray(0, 3));
};

export async function aContextThatCannotComeBackHandsOverTo2d() {
  // the context comes back but this GPU no longer takes the passes
  const refuse = {};
  const canvas = glCanvas(32, 32);
  canvas.style.cssText = 'position: absolute; left: 3px; top: 5px; width: 32px; height: 32px';
  const logged = [];
  const p = frameGenPresenter(canvas, { mode: 'auto', context: refusingContext(refuse).factory, log: (m) => logged.push(m) });
  const lose = canvas.getContext('webgl2').getExtension('WEBGL_lose_context');
  const lost = events(canvas, 'webglcontextlost');
  lose.loseContext();
  await lost;
  refuse.compile = 'between';
  const restored = events(canvas, 'webglcontextrestored');
  lose.restoreContext();
  await restored;
  assert.equal(p.kind, '2d');
  assert.deepEqual(logged, ['frame generation between: ERROR: 0:1: refused here']);
  p.draw(await bitmap(GREEN), false);
  assert.deepEqual(standInCentre(canvas), [0, 255, 0]);
  canvas.style.left = '40px';
  await frame();
  const over = canvas.nextElementSibling;
  assert.equal(over.style.left, '40px', 'the stand-in follows the canvas');
  assert.equal(getComputedStyle(over).pointerEvents, 'none', 'input still reaches the canvas');
  assert.equal(p.staged, false);
  assert.equal(p.ahead(1), false);
  p.stop();

  // the context never comes back
  const canvas2 = glCanvas(32, 32);
  const timers = [];
  const p2 = frameGenPresenter(canvas2, { mode: 'on', setTimeout: (fn, ms) => timers.push([fn, ms]) });
  const lost2 = events(canvas2, 'webglcontextlost');
  canvas2.getContext('webgl2').getExtension('WEBGL_lose_context').loseContext();
  await lost2;
  assert.deepEqual(timers.map(([, ms]) => ms), [RESTORE_WAIT_MS]);
  assert.equal(p2.kind, 'gl');
  timers[0][0]();
  assert.equal(p2.kind, '2d');
  p2.draw(await bitmap(BLUE), false);
  assert.deepEqual(standInCentre(canvas2), [0, 0, 255]);
  p2.stop();
}

export async function stopReleasesWhatTheGpuSideMade() {
  const canvas = glCanvas(32, 32);
  const spy = refusingContext({});
  let t = 0;
  const p = frameGenPresenter(canvas, { mode: 'on', context: spy.factory, now: () => t });
  p.draw(await bitmap(RED), false);
  p.vsync();
  t = 20;
  p.draw(await bitmap(square(6, 6, 32, 32)), false);
  canvas.width = 64; // upscaled from here on: frame and easu targets too
  canvas.height = 64;
  p.vsync();
  p.vsync();
  const gl = canvas.getContext('webgl2');
  const live = (kind, o) => gl[`is${kind}`](o);
  assert.ok(spy.made.length > 10);
  assert.ok(spy.made.every(([kind, o]) => live(kind, o)), 'all alive before stop');
  p.stop();
  const left = spy.made.filter(([kind, o]) => live(kind, o)).map(([kind]) => kind);
  assert.deepEqual(left, []);
  p.draw(await bitmap(GREEN), false); // after stop: nothing, no error
  p.vsync();
}

export async function aNewPresenterOnTheSameCanvasTakesOverFromTheOldOne() {
  // the next session on the same screen makes its presenter on the same canvas
  const canvas = glCanvas(32, 32);
  const spy = refusingContext({});
  const firstTimers = [];
  const first = frameGenPresenter(canvas, { mode: 'on', context: spy.factory, setTimeout: (f, ms) => firstTimers.push(ms) });
  first.draw(await bitmap(RED), false);
  const firstMade = spy.made.slice();
  const timers = [];
  const second = frameGenPresenter(canvas, { mode: 'on', context: spy.factory, setTimeout: (f, ms) => timers.push(ms) });
  const gl = canvas.getContext('webgl2');
  assert.deepEqual(firstMade.filter(([kind, o]) => gl[`is${kind}`](o)).map(([kind]) => kind), [], 'the old GPU side is freed');
  second.draw(await bitmap(BLUE), false);
  assert.deepEqual(centre(gl), [0, 0, 255]);
  const lose = gl.getExtension('WEBGL_lose_context');
  const lost = events(canvas, 'webglcontextlost');
  lose.loseContext();
  await lost;
  assert.deepEqual([firstTimers, timers], [[], [RESTORE_WAIT_MS]], 'only the living presenter hears the loss');
  // a presenter made on a lost canvas waits for the restore like any loss
  const thirdTimers = [];
  const third = frameGenPresenter(canvas, { mode: 'on', context: spy.factory, setTimeout: (f, ms) => thirdTimers.push(ms) });
  assert.ok(third, 'a presenter on a lost canvas');
  assert.equal(third.kind, 'gl');
  assert.deepEqual(thirdTimers, [RESTORE_WAIT_MS]);
  const restored = events(canvas, 'webglcontextrestored');
  lose.restoreContext();
  await restored;
  third.draw(await bitmap(GREEN), false);
  assert.deepEqual(centre(gl), [0, 255, 0]);
  third.stop();
}

export async function autoHearsAFailedMatchAndShowsTheRealPicture() {
  const canvas = glCanvas(W, H);
  let t = 0;
  const p = frameGenPresenter(canvas, { mode: 'auto', refreshHz: 60, now: () => t });
  const gl = canvas.getContext('webgl2');
  p.draw(await bitmap(noise(1)), false);
  p.vsync();
  t = 33;
  p.draw(await bitmap(noise(11)), false);
  assert.equal(p.schedule.counts.made, 1);
  sameBytes(readCanvas(gl), bytesOf(noise(11)), 'a failed match shows the real picture');
  for (let i = 0; i < 200 && p.schedule.counts.failed === 0; i++) {
    await new Promise((r) => setTimeout(r, 5));
    t += 5;
    p.vsync(); // the verdict is polled at each callback
  }
  assert.equal(p.schedule.counts.failed, 1);
  p.stop();
}
