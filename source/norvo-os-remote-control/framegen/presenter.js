// The WebGL2 presenter: the schedule decides, the GPU side draws. It also
// rides out a lost context, and hands over to a 2D picture when the context
// cannot come back, so the picture never freezes for the rest of a session.
import { twoDPresenter, pictureDims } from '../video/playout.js';
import { FrameGenSchedule, frameGenMode } from './schedule.js';
import { Gpu, FrameGenError } from './passes.js';

/** The WebGL2 context asked for: no alpha, antialiasing, depth or stencil, desynchronized, nothing preserved. */
export const CONTEXT_ATTRIBUTES = Object.freeze({
  alpha: false,
  antialias: false,
  depth: false,
  stencil: false,
  desynchronized: true,
  preserveDrawingBuffer: false,
});

/** How long a lost context may stay away before the picture goes to 2D, ms. */
export const RESTORE_WAIT_MS = 3000;

/** [Command] The canvas's WebGL2 context with the attributes asked for, or null. */
const webgl2 = (canvas) => canvas.getContext('webgl2', CONTEXT_ATTRIBUTES);

// The presenter living on each canvas: a new one (the next session on the same
// screen) stops it, so its GPU side and its listeners go with it.
const living = new WeakMap();

// [Command] A scratch canvas for the shader check: the real one must stay able to take a
// 2D context when this GPU refuses a pass.
function scratchCanvas(canvas) {
  const doc = canvas.ownerDocument;
  if (doc) return doc.createElement('canvas');
  return typeof OffscreenCanvas === 'function' ? new OffscreenCanvas(1, 1) : null;
}

// [Command] The GPU side, or null: a pass this GPU refuses (told to `log`), or a context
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

// [Read] Whether this GPU takes every pass, tried on a scratch canvas so that the real
// one stays able to take a 2D context when it does not (`log` hears why).
function gpuTakesThePasses(canvas, context, log) {
  const scratch = scratchCanvas(canvas);
  if (!scratch) return true; // nowhere to try: the real canvas tells
  const probeGl = context(scratch);
  const probe = tryGpu(probeGl, log);
  if (!probe) return false;
  probe.release();
  probeGl.getExtension('WEBGL_lose_context')?.loseContext(); // frees the scratch context now
  return true;
}

/**
 * [Command] The WebGL2 presenter on `canvas`, or null without WebGL2 or when this GPU refuses a pass
 * (`log` hears why). Options: mode, refreshHz, now (ms clock), context (canvas -> WebGL2
 * context), fallback (canvas -> presenter drawing in 2D once the context is gone for good),
 * setTimeout/clearTimeout.
 */
export function frameGenPresenter(canvas, options = {}) {
  const { context = webgl2, log = null } = options;
  living.get(canvas)?.stop();
  if (!gpuTakesThePasses(canvas, context, log)) return null;
  const gl = context(canvas);
  const gpu = tryGpu(gl, log);
  // a context lost before (and perhaps for good) waits for its restore like any loss
  const lostAlready = !gpu && gl !== null && gl.isContextLost();
  if (!gpu && !lostAlready) return null;
  const presenter = new FrameGenPresenter(canvas, gl, gpu, options);
  living.set(canvas, presenter);
  return presenter;
}

/** The presenter of the WebGL2 path: the schedule decides, the GPU side draws; made by frameGenPresenter. */
class FrameGenPresenter {
  sharper = true;
  schedule;
  #canvas;
  #gl;
  #gpu; // null while the context is away, and for good after stop or the 2D hand-over
  #plain = null; // the 2D stand-in once the context is gone for good
  #restoreTimer = null;
  #stopped = false;
  #now;
  #log;
  #fallback;
  #later;
  #cancel;
  #onLost = (e) => this.#lost(e);
  #onRestored = () => this.#restored();

  constructor(canvas, gl, gpu, options) {
    const {
      mode = 'off',
      refreshHz = 60,
      now = () => performance.now(),
      log = null,
      fallback = standIn2d,
      setTimeout: later = globalThis.setTimeout,
      clearTimeout: cancel = globalThis.clearTimeout,
    } = options;
    this.#canvas = canvas;
    this.#gl = gl;
    this.#gpu = gpu;
    this.#now = now;
    this.#log = log;
    this.#fallback = fallback;
    // the page's own timer functions, called unbound as the page's globals must be
    this.#later = (fn, ms) => later(fn, ms);
    this.#cancel = (id) => cancel(id);
    this.schedule = new FrameGenSchedule({ mode: frameGenMode(mode), refreshHz });
    canvas.frameGen = this.schedule;
    canvas.addEventListener('webglcontextlost', this.#onLost);
    canvas.addEventListener('webglcontextrestored', this.#onRestored);
    if (!gpu) this.#restoreTimer = later(() => this.#goPlain(), RESTORE_WAIT_MS);
  }

  /** [Query] "gl", or the 2D stand-in's kind once the context is gone for good. */
  get kind() {
    return this.#plain ? (this.#plain.kind ?? '2d') : 'gl';
  }

  /** [Query] A real picture waits for a frame callback. */
  get staged() {
    return this.#gpu !== null && this.schedule.staged;
  }

  /** [Command] One real picture: the schedule says whether it shows now, waits, or first makes the one between. */
  draw(picture, inFrame) {
    if (this.#plain) return this.#plain.draw(picture, inFrame);
    const gpu = this.#gpu;
    if (!gpu) return;
    const t = this.#now();
    this.#poll(t);
    const [w, h] = pictureDims(picture);
    const answer = this.schedule.real(t, inFrame, gpu.canPair(w, h));
    if (answer === 'flush') gpu.show();
    gpu.upload(picture, w, h);
    if (answer === 'make') gpu.made(0.5, this.schedule.mode === 'auto');
    else if (answer === 'draw') gpu.show();
  }

  /** [Command] The start of a frame callback: a picture staged for this frame shows. */
  vsync() {
    if (this.#plain || this.#stopped) return;
    if (!this.#gpu) {
      this.schedule.vsync(); // the display's frames go on while the context is away
      return;
    }
    this.#poll(this.#now());
    if (this.schedule.vsync()) this.#gpu.show();
  }

  /** [Command] A picture made ahead of the last real one, when the schedule allows it: true when made. */
  ahead(k) {
    const gpu = this.#gpu;
    if (!gpu || !this.schedule.ahead(this.#now(), gpu.paired, k)) return false;
    gpu.made(1 + k, this.schedule.mode === 'auto');
    return true;
  }

  /** [Command] Frees the GPU side and stops listening; the presenter draws nothing after. */
  stop() {
    if (this.#stopped) return;
    this.#stopped = true;
    this.#stopRestoreWait();
    const canvas = this.#canvas;
    canvas.removeEventListener('webglcontextlost', this.#onLost);
    canvas.removeEventListener('webglcontextrestored', this.#onRestored);
    if (this.#gpu && !this.#gl.isContextLost()) this.#gpu.release();
    this.#gpu = null;
    this.#plain?.stop?.();
    if (living.get(canvas) === this) living.delete(canvas);
  }

  // A verdict of the read-back, when one came, goes to the schedule.
  #poll(t) {
    const verdict = this.#gpu.poll();
    if (verdict === true || verdict === false) this.schedule.verdict(t, verdict);
  }

  #lost(e) {
    if (this.#stopped) return;
    e.preventDefault(); // so the context may come back
    this.#gpu = null; // everything on the GPU went with it, the staged picture too
    this.schedule.unstage();
    if (this.#restoreTimer === null && !this.#plain) this.#restoreTimer = this.#later(() => this.#goPlain(), RESTORE_WAIT_MS);
  }

  #restored() {
    this.#stopRestoreWait();
    if (this.#stopped || this.#plain) return;
    const gl = this.#gl;
    this.#gpu = tryGpu(gl, this.#log);
    // lost again while it was made: the next restore tries again
    if (!this.#gpu && !gl.isContextLost()) this.#goPlain();
  }

  #goPlain() {
    this.#restoreTimer = null;
    if (this.#stopped || this.#plain) return;
    this.#gpu = null;
    this.#plain = this.#fallback(this.#canvas) ?? null;
  }

  #stopRestoreWait() {
    if (this.#restoreTimer !== null) this.#cancel(this.#restoreTimer);
    this.#restoreTimer = null;
  }
}

/**
 * [Command] A 2D picture in place of a canvas whose WebGL2 context is gone for good: a canvas that once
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
