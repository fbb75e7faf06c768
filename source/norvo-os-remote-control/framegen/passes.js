// The GPU side: the two pictures, the pass targets, the passes in their order
// and the one read-back of the match verdict, polled and never waited for.
import { VERTEX, PASSES, UNITS } from './shaders.js';
import { upscales } from './schedule.js';

/** A pass this GPU refuses; the message names the pass and carries the compiler's or linker's log. */
export class FrameGenError extends Error {
  constructor(pass, log) {
    super(`frame generation ${pass}: ${log}`);
    this.name = 'FrameGenError';
    this.pass = pass;
  }
}

// The uniforms every pass may have, looked up once per program.
const UNIFORMS = ['size', 'blocks', 'auto_', 'when'];
/** The stats texel's read-back, bytes: one RGBA texel, 8 bits a channel. */
const STATS_BYTES = 4;

/** [Command] A compiled shader of the pass; a shader this GPU refuses (while the context is not lost) throws a FrameGenError. */
function compile(gl, type, source, pass) {
  const shader = gl.createShader(type);
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS) && !gl.isContextLost()) {
    const log = gl.getShaderInfoLog(shader) || 'the shader did not compile';
    gl.deleteShader(shader);
    throw new FrameGenError(pass, log.trim());
  }
  return shader;
}

export class Gpu {
  constructor(gl) {
    this.gl = gl;
    this.programs = {};
    this.shaders = [];
    this.targets = {};
    try {
      this.build();
    } catch (e) {
      this.release();
      throw e;
    }
  }

  /** [Command] Makes every program, the two pictures and the read-back buffer; a refused pass throws. */
  build() {
    const gl = this.gl;
    const vertex = compile(gl, gl.VERTEX_SHADER, VERTEX, 'vertex');
    this.shaders.push(vertex);
    for (const [pass, [source, samplers]] of Object.entries(PASSES)) {
      const fragment = compile(gl, gl.FRAGMENT_SHADER, source, pass);
      this.shaders.push(fragment);
      const program = gl.createProgram();
      this.programs[pass] = { program };
      gl.attachShader(program, vertex);
      gl.attachShader(program, fragment);
      gl.linkProgram(program);
      if (!gl.getProgramParameter(program, gl.LINK_STATUS) && !gl.isContextLost()) {
        throw new FrameGenError(pass, (gl.getProgramInfoLog(program) || 'the program did not link').trim());
      }
      gl.useProgram(program);
      for (const s of samplers) gl.uniform1i(gl.getUniformLocation(program, s), UNITS[s]);
      for (const u of UNIFORMS) this.programs[pass][u] = gl.getUniformLocation(program, u);
    }
    if (gl.isContextLost()) throw new Error('frame generation: the WebGL2 context is lost');
    this.vao = gl.createVertexArray();
    this.pictures = [this.picture(), this.picture()];
    this.newest = 1; // index of B in pictures
    this.shown = false;
    this.paired = false;
    this.field = false;
    this.pack = gl.createBuffer();
    gl.bindBuffer(gl.PIXEL_PACK_BUFFER, this.pack);
    gl.bufferData(gl.PIXEL_PACK_BUFFER, STATS_BYTES, gl.STREAM_READ);
    gl.bindBuffer(gl.PIXEL_PACK_BUFFER, null);
    this.fence = null;
  }

  /** [Command] A picture texture: linear filtering, clamped to the edge, no size yet. */
  picture() {
    const gl = this.gl;
    const tex = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, tex);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    return { tex, width: 0, height: 0 };
  }

  /** [Query] The picture shown before B. */
  get A() {
    return this.pictures[1 - this.newest];
  }

  /** [Query] The newest picture. */
  get B() {
    return this.pictures[this.newest];
  }

  /** [Query] B was shown and has this size: a new picture of it would make a pair. */
  canPair(width, height) {
    return this.shown && this.B.width === width && this.B.height === height;
  }

  /** [Command] The picture becomes B (B, once shown, becomes A first). */
  upload(picture, width, height) {
    const gl = this.gl;
    this.paired = this.canPair(width, height);
    this.field = false;
    if (this.shown) this.newest = 1 - this.newest;
    this.shown = false;
    const b = this.B;
    gl.activeTexture(gl.TEXTURE0 + UNITS.B);
    gl.bindTexture(gl.TEXTURE_2D, b.tex);
    if (b.width === width && b.height === height) {
      gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, width, height, gl.RGBA, gl.UNSIGNED_BYTE, picture);
    } else {
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, width, height, 0, gl.RGBA, gl.UNSIGNED_BYTE, picture);
      b.width = width;
      b.height = height;
    }
  }

  /** [Command] A and B on their texture units. */
  bindPictures() {
    const gl = this.gl;
    gl.activeTexture(gl.TEXTURE0 + UNITS.A);
    gl.bindTexture(gl.TEXTURE_2D, this.A.tex);
    gl.activeTexture(gl.TEXTURE0 + UNITS.B);
    gl.bindTexture(gl.TEXTURE_2D, this.B.tex);
  }

  /** [Command] B to the canvas. */
  show() {
    this.bindPictures();
    this.toCanvas('copy', {});
    this.shown = true;
  }

  /** [Command] A made picture at `when` (0.5 between A and B, above 1 ahead of B). */
  made(when, auto) {
    const { width: w, height: h } = this.B;
    const across = Math.ceil(w / 16);
    const down = Math.ceil(h / 16);
    this.target('small', Math.ceil(w / 4), Math.ceil(h / 4));
    this.target('field', across, down);
    this.target('rows', Math.ceil(across / 128), down);
    this.target('stats', 1, 1);
    this.bindPictures();
    if (!this.field) {
      this.pass('small', 'small', { size: [w, h] });
      this.pass('field', 'field', { size: [w, h] });
      this.pass('rows', 'rows', {});
      this.pass('stats', 'stats', { blocks: Math.max(1, across * down) });
      this.field = true;
    }
    if (when < 1 && !this.fence) this.readStats();
    this.toCanvas('between', { size: [w, h], auto_: auto ? 1 : 0, when });
  }

  /** [Command] The stats texel into the read-back buffer, then a fence for it, flushed. */
  readStats() {
    const gl = this.gl;
    gl.bindFramebuffer(gl.FRAMEBUFFER, this.targets.stats.fbo);
    gl.bindBuffer(gl.PIXEL_PACK_BUFFER, this.pack);
    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, 0);
    gl.bindBuffer(gl.PIXEL_PACK_BUFFER, null);
    this.fence = gl.fenceSync(gl.SYNC_GPU_COMMANDS_COMPLETE, 0);
    gl.flush(); // a fence never flushed may never signal
  }

  /**
   * [Command] The verdict of the outstanding read-back: undefined while it runs (the fence is
   * tested, never waited for), null when its wait failed, else whether the match failed. The
   * buffer is read only once its fence signalled, and then given fresh storage: the browser
   * keeps a read buffer's copy after the read, so writing the same storage again would throw
   * that copy away and stall the next read-back.
   */
  poll() {
    const gl = this.gl;
    if (!this.fence) return undefined;
    const status = gl.clientWaitSync(this.fence, 0, 0);
    if (status === gl.TIMEOUT_EXPIRED) return undefined;
    gl.deleteSync(this.fence);
    this.fence = null;
    const bytes = status === gl.WAIT_FAILED ? null : new Uint8Array(4);
    gl.bindBuffer(gl.PIXEL_PACK_BUFFER, this.pack);
    if (bytes) gl.getBufferSubData(gl.PIXEL_PACK_BUFFER, 0, bytes);
    gl.bufferData(gl.PIXEL_PACK_BUFFER, STATS_BYTES, gl.STREAM_READ);
    gl.bindBuffer(gl.PIXEL_PACK_BUFFER, null);
    return bytes ? bytes[2] > 127 : null;
  }

  /** [Command] A pass onto the canvas: straight, or through the upscaler when the canvas is larger than B. */
  toCanvas(name, uniforms) {
    const gl = this.gl;
    const cw = gl.canvas.width;
    const ch = gl.canvas.height;
    const { width: w, height: h } = this.B;
    if (!upscales(cw, ch, w, h)) {
      this.pass(name, null, uniforms, cw, ch);
      return;
    }
    this.target('frame', w, h);
    this.pass(name, 'frame', uniforms);
    this.target('easu', cw, ch);
    this.pass('easu', 'easu', { size: [cw, ch] });
    this.pass('rcas', null, {}, cw, ch);
  }

  /** [Command] Runs one pass over a whole target (null: the canvas). */
  pass(name, into, uniforms, width, height) {
    const gl = this.gl;
    const p = this.programs[name];
    gl.useProgram(p.program);
    if (uniforms.size) gl.uniform2f(p.size, uniforms.size[0], uniforms.size[1]);
    if (uniforms.blocks !== undefined) gl.uniform1f(p.blocks, uniforms.blocks);
    if (uniforms.auto_ !== undefined) gl.uniform1f(p.auto_, uniforms.auto_);
    if (uniforms.when !== undefined) gl.uniform1f(p.when, uniforms.when);
    const t = into && this.targets[into];
    gl.bindFramebuffer(gl.FRAMEBUFFER, t ? t.fbo : null);
    gl.viewport(0, 0, t ? t.width : width, t ? t.height : height);
    gl.bindVertexArray(this.vao);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  }

  /** [Command] A pass's target, made at first use and resized when its size changes; it keeps its texture unit. */
  target(name, width, height) {
    const gl = this.gl;
    let t = this.targets[name];
    if (t && t.width === width && t.height === height) return t;
    if (!t) {
      t = { tex: gl.createTexture(), fbo: gl.createFramebuffer(), width: 0, height: 0 };
      this.targets[name] = t;
    }
    gl.activeTexture(gl.TEXTURE0 + UNITS[name]);
    gl.bindTexture(gl.TEXTURE_2D, t.tex);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, width, height, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.bindFramebuffer(gl.FRAMEBUFFER, t.fbo);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, t.tex, 0);
    t.width = width;
    t.height = height;
    return t;
  }

  /** [Command] Frees everything this side made on the GPU (nothing to free on a lost context). */
  release() {
    const gl = this.gl;
    gl.useProgram(null); // a program in use outlives its deletion
    gl.bindVertexArray(null);
    if (this.fence) gl.deleteSync(this.fence);
    this.fence = null;
    for (const { program } of Object.values(this.programs)) gl.deleteProgram(program);
    for (const s of this.shaders) gl.deleteShader(s);
    for (const t of Object.values(this.targets)) {
      gl.deleteFramebuffer(t.fbo);
      gl.deleteTexture(t.tex);
    }
    for (const p of this.pictures ?? []) gl.deleteTexture(p.tex);
    if (this.pack) gl.deleteBuffer(this.pack);
    if (this.vao) gl.deleteVertexArray(this.vao);
    this.programs = {};
    this.shaders = [];
    this.targets = {};
    this.pictures = null;
    this.pack = null;
    this.vao = null;
  }
}
