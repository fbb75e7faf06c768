// The WebGL2 presenter: the schedule decides, the GPU side draws. It also
// rides out a lost context, and hands over to a 2D picture when the context
// cannot come back, so the picture never freezes for the rest of a session.
import { twoDPresenter, pictureDims } from '../video/playout.js';
import { FrameGenSchedule, frameGenMode } from './schedule.js';
import { Gpu, FrameGenError } from './passes.js';

export const CONTEXT_ATTRIBUTES = Object.freeze({
  alpha: false,
  antialias: false,
  depth: false,
  stencil: false,
  desynchronized: true,
  preserveDrawingBuffer: false,
});

// How long a lost context may stay away before the picture goes to 2D.
export const RESTORE_WAIT_MS = 3000;

const webgl2 = (canvas) => canvas.getContext('webgl2', CONTEXT_ATTRIBUTES);

// The presenter living on each canvas: a new one (the next session on the same
// screen) stops it, so its GPU side and its listeners go with it.
const living = new WeakMap();

// A scratch canvas for the shader check: the real one must stay able to take a
// 2D context when this GPU refuses a pass.
function scratchCanvas(canvas) {
  const doc = canvas.ownerDocument;
  if (doc) return doc.createElement('canvas');
  return typeof OffscreenCanvas === 'function' ? new OffscreenCanvas(1, 1) : null;
}

// The GPU side, or null: a pass this GPU refuses (told to `log`), or a context
// that went while the passes were made.
function tryGpu(gl, log) {
  if (!gl) return null;
  try {
    return new Gpu(gl);
  } catch (e) {
    if (e instanceof FrameGenError) log?.(e.message);
    return null;
  }
}

/**
 * The WebGL2 presenter on `canvas`, or null without WebGL2 or when this GPU refuses a pass
 * (`log` hears why). Options: mode, refreshHz, now (ms clock), context (canvas -> WebGL2
 * context), fallback (canvas -> presenter drawing in 2D once the context is gone for good),
 * setTimeout/clearTimeout.
 */
export function frameGenPresenter(canvas, options = {}) {
  const {
    mode = 'off',
    refreshHz = 60,
    now = () => performance.now(),
    context = webgl2,
    log = null,
    fallback = standIn2d,
    setTimeout: later = globalThis.setTimeout,
    clearTimeout: cancel = globalThis.clearTimeout,
  } = options;
  living.get(canvas)?.stop();
  const scratch = scratchCanvas(canvas);
  if (scratch) {
    const probeGl = context(scratch);
    const probe = tryGpu(probeGl, log);
    if (!probe) return null;
    probe.release();
    probeGl.getExtension('WEBGL_lose_context')?.loseContext(); // frees the scratch context now
  }
  const gl = context(canvas);
  let gpu = tryGpu(gl, log);
  // a context lost before (and perhaps for good) waits for its restore like any loss
  const lostAlready = !gpu && gl !== null && gl.isContextLost();
  if (!gpu && !lostAlready) return null;

  const schedule = new FrameGenSchedule({ mode: frameGenMode(mode), refreshHz });
  canvas.frameGen = schedule;
  let plain = null; // the 2D stand-in once the context is gone for good
  let restoreTimer = null;
  let stopped = false;

  const goPlain = () => {
    if (stopped || plain) return;
    gpu = null;
    plain = fallback(canvas) ?? null;
  };
  const poll = (t) => {
    const verdict = gpu.poll();
    if (verdict === true || verdict === false) schedule.verdict(t, verdict);
  };
  const onLost = (e) => {
    if (stopped) return;
    e.preventDefault(); // so the context may come back
    gpu = null; // everything on the GPU went with it, the staged picture too
    schedule.unstage();
    if (restoreTimer === null && !plain) restoreTimer = later(goPlain, RESTORE_WAIT_MS);
  };
  const onRestored = () => {
    if (restoreTimer !== null) cancel(restoreTimer);
    restoreTimer = null;
    if (stopped || plain) return;
    gpu = tryGpu(gl, log);
    // lost again while it was made: the next restore tries again
    if (!gpu && !gl.isContextLost()) goPlain();
  };
  canvas.addEventListener('webglcontextlost', onLost);
  canvas.addEventListener('webglcontextrestored', onRestored);
  if (lostAlready) restoreTimer = later(goPlain, RESTORE_WAIT_MS);

  const presenter = {
    get kind() {
      return plain ? plain.kind ?? '2d' : 'gl';
    },
    sharper: true,
    schedule,
    get staged() {
      return gpu !== null && schedule.staged;
    },
    draw(picture, inFrame) {
      if (plain) return plain.draw(picture, inFrame);
      if (!gpu) return;
      const t = now();
      poll(t);
      const [w, h] = pictureDims(picture);
      const answer = schedule.real(t, inFrame, gpu.canPair(w, h));
      if (answer === 'flush') gpu.show();
      gpu.upload(picture, w, h);
      if (answer === 'make') gpu.made(0.5, schedule.mode === 'auto');
      else if (answer === 'draw') gpu.show();
    },
    vsync() {
      if (plain || stopped) return;
      if (!gpu) {
        schedule.vsync(); // the display's frames go on while the context is away
        return;
      }
      poll(now());
      if (schedule.vsync()) gpu.show();
    },
    ahead(k) {
      if (!gpu || !schedule.ahead(now(), gpu.paired, k)) return false;
      gpu.made(1 + k, schedule.mode === 'auto');
      return true;
    },
    /** Frees the GPU side and stops listening; the presenter draws nothing after. */
    stop() {
      if (stopped) return;
      stopped = true;
      if (restoreTimer !== null) cancel(restoreTimer);
      restoreTimer = null;
      canvas.removeEventListener('webglcontextlost', onLost);
      canvas.removeEventListener('webglcontextrestored', onRestored);
      if (gpu && !gl.isContextLost()) gpu.release();
      gpu = null;
      plain?.stop?.();
      if (living.get(canvas) === presenter) living.delete(canvas);
    },
  };
  living.set(canvas, presenter);
  return presenter;
}

/**
 * A 2D picture in place of a canvas whose WebGL2 context is gone for good: a canvas that once
 * gave a WebGL2 context never gives a 2D one, so a stand-in lies over it, mirroring its class
 * and style and letting pointer input through to it.
 */
export function standIn2d(canvas) {
  const doc = canvas.ownerDocument;
  if (!doc || !canvas.parentNode) return null;
  const over = doc.createElement('canvas');
  const mirror = () => {
    over.className = canvas.className;
    over.style.cssText = canvas.style.cssText;
    over.style.pointerEvents = 'none';
  };
  mirror();
  over.setAttribute('aria-hidden', 'true');
  canvas.after(over);
  const watch = new MutationObserver(mirror);
  watch.observe(canvas, { attributes: true, attributeFilter: ['class', 'style'] });
  const plain = twoDPresenter(over);
  return {
    kind: '2d',
    sharper: true,
    draw(picture, inFrame) {
      if (over.width !== canvas.width || over.height !== canvas.height) {
        over.width = canvas.width;
        over.height = canvas.height;
      }
      plain.draw(picture, inFrame);
    },
    stop() {
      watch.disconnect();
      over.remove();
    },
  };
}
