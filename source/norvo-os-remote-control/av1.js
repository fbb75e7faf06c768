// The in-page AV1 decoder: where WebCodecs has no AV1 decoder, the page runs a
// published one built to WebAssembly in a worker of its own. This module picks
// the build the engine can run, fetches the worker's script and that build,
// checks both against their expected digests, starts workers from the checked
// script, and wraps each worker in a decoder of WebCodecs' video decoder shape.
import { digestText } from './shared/digest.js';

const hexBytes = (text) => Uint8Array.from(text.split(' '), (h) => parseInt(h, 16));

/** The feature test of the SIMD build: () -> v128 of i32.const 0, i8x16.splat, i8x16.popcnt. */
export const SIMD_TEST = hexBytes('00 61 73 6d 01 00 00 00 01 05 01 60 00 01 7b 03 02 01 00 0a 0a 01 08 00 41 00 fd 0f fd 62 0b');

/**
 * The feature test of the baseline build: one instruction of each post-MVP
 * feature it uses (sign extension, bulk memory, reference types, non-trapping
 * float-to-int, multi-value).
 */
export const BASELINE_TEST = hexBytes(
  '00 61 73 6d 01 00 00 00 01 13 04 60 01 7f 00 60 00 01 6f 60 01 7d 01 7f 60 00 02 7f 7f 03 05 04 00 01 02 03 05 03 01 00 '
    + '01 0a 24 04 0f 00 20 00 c0 1a 41 00 41 00 41 00 fc 0b 00 0b 04 00 d0 6f 0b 06 00 20 00 fc 00 0b 06 00 41 01 41 02 0b',
);

/** The worker's script and the two builds, beside the page in `base`. */
export const WORKER_FILE = 'worker.js';
export const wasmFile = (variant) => `${variant}.wasm`;

/** A plain record standing in for an encoded chunk where the page has no EncodedVideoChunk. */
export class Unit {
  constructor({ type, timestamp, data } = {}) {
    this.type = type;
    this.timestamp = timestamp;
    this.data = data;
  }
}

const validates = (scope, bytes) => {
  try {
    return scope.WebAssembly.validate(bytes) === true;
  } catch {
    return false;
  }
};

/** [Query] "simd" where the engine validates WebAssembly SIMD, else "baseline" where it has the baseline's features, else null. */
export function av1Variant(scope = globalThis) {
  if (validates(scope, SIMD_TEST)) return 'simd';
  return validates(scope, BASELINE_TEST) ? 'baseline' : null;
}

// A file's bytes when the response is OK and its digest text is exactly the
// expected one; null on any failure.
async function checkedFile(scope, url, expected) {
  try {
    const res = await scope.fetch(url);
    if (!res.ok) return null;
    const bytes = new Uint8Array(await res.arrayBuffer());
    return digestText(await scope.crypto.subtle.digest('SHA-384', bytes)) === expected ? bytes : null;
  } catch {
    return null;
  }
}

// One load per page, base and digests: the checked files and the worker's
// object URL live as long as the page, so probing every session makes no new URL.
const loads = new WeakMap();

/**
 * [Command] The in-page AV1 decoder's interface {VideoDecoder, EncodedVideoChunk,
 * variant}, or null: without workers, module validation or an expected worker
 * digest, on an engine without the baseline's features, or when a file is
 * missing or differs from its digest. `sri` is {worker, simd, baseline}.
 */
export async function wasmAv1(scope = globalThis, { base = 'av1/', sri = {} } = {}) {
  if (typeof scope?.Worker !== 'function' || typeof scope.WebAssembly?.validate !== 'function' || !sri?.worker) return null;
  const variant = av1Variant(scope);
  if (!variant || !sri[variant]) return null;
  const key = `${base}\n${sri.worker}\n${sri[variant]}`;
  let perScope = loads.get(scope);
  if (!perScope) loads.set(scope, (perScope = new Map()));
  let load = perScope.get(key);
  if (!load) {
    load = loadFiles(scope, base, variant, sri);
    perScope.set(key, load);
    // a failed load is forgotten, so a later probe tries again
    load.then((files) => files || perScope.delete(key));
  }
  const files = await load;
  if (!files) return null;
  return {
    VideoDecoder: decoderClass(scope, files),
    EncodedVideoChunk: typeof scope.EncodedVideoChunk === 'function' ? scope.EncodedVideoChunk : Unit,
    variant,
  };
}

async function loadFiles(scope, base, variant, sri) {
  const [script, wasm] = await Promise.all([
    checkedFile(scope, `${base}${WORKER_FILE}`, sri.worker),
    checkedFile(scope, `${base}${wasmFile(variant)}`, sri[variant]),
  ]);
  if (!script || !wasm) return null;
  const url = scope.URL.createObjectURL(new scope.Blob([script], { type: 'text/javascript' }));
  return { url, wasm };
}

const domError = (scope, name, message) => new (scope.DOMException ?? DOMException)(message, name);
const size = (v) => (Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);

// A fresh buffer of a chunk's bytes: through its copy operation where it has
// one, else from its data.
function chunkBytes(chunk) {
  if (typeof chunk?.copyTo === 'function') {
    const buffer = new ArrayBuffer(chunk.byteLength);
    chunk.copyTo(buffer);
    return buffer;
  }
  const data = chunk?.data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength).slice().buffer;
  return new Uint8Array(data ?? 0).slice().buffer;
}

/**
 * Units the worker holds at most, decoding or waiting; the rest wait on the
 * page. The worker takes its messages one after another, so a reset reaches it
 * only after everything sent before it: what waits on the page is dropped at a
 * reset instead of decoded, and a decoder that fell behind catches up at once.
 */
export const WORKER_UNITS = 2;

/** [Command] The video frame of a picture's planes form: the worker's 8-bit 4:2:0 planes (moved into it), cropped to its visible size. */
function framePlanes(scope, m) {
  return new scope.VideoFrame(new Uint8Array(m.planes), {
    format: 'I420',
    codedWidth: m.width,
    codedHeight: m.height,
    timestamp: m.timestamp,
    layout: m.layout,
    visibleRect: { x: 0, y: 0, width: m.visible.width, height: m.visible.height },
    colorSpace: m.color,
    transfer: [m.planes],
  });
}

/** [Pure] The adapter class over the checked files, of WebCodecs' shape (made with {output, error} alone). */
function decoderClass(scope, files) {
  return class VideoDecoder extends Av1Decoder {
    constructor(init) {
      super(scope, files, init);
    }
  };
}

/** The in-page AV1 decoder of WebCodecs' video decoder shape: one worker per decoder, started from the checked files. */
class Av1Decoder {
  #scope;
  #worker;
  #output;
  #error;
  #sent = 0; // decode and reset messages taken
  #done = 0; // "done" answers received, and units dropped before they went
  #waiting = []; // [message, transfer] not yet posted, in order
  #inWorker = 0; // units posted and not yet answered
  #answers = []; // true for a unit, false for a reset: what each next "done" answers
  #dropUntil = 0; // pictures while done is below this belong to units before the last reset
  #flushes = []; // waiting flushes {until, resolve, reject}
  #state = 'unconfigured';

  constructor(scope, files, { output, error } = {}) {
    this.#scope = scope;
    this.#output = output;
    this.#error = error;
    this.#worker = new scope.Worker(files.url);
    this.#worker.onmessage = (event) => this.#message(event.data);
    this.#worker.onerror = (event) => {
      event?.preventDefault?.();
      this.#fail(domError(scope, 'OperationError', 'The AV1 worker failed.'));
    };
    // the copy goes, the checked bytes stay for the next decoder
    const wasm = files.wasm.slice().buffer;
    this.#worker.postMessage({ t: 'init', wasm }, [wasm]);
  }

  get state() {
    return this.#state;
  }

  configure(config) {
    if (this.#state === 'closed') throw domError(this.#scope, 'InvalidStateError', 'Closed.');
    this.#post({
      t: 'configure',
      width: size(config?.codedWidth),
      height: size(config?.codedHeight),
      planes: typeof this.#scope.VideoFrame === 'function',
    });
    this.#state = 'configured';
  }

  // The chunk's type is not sent: the decoder finds key frames in the stream.
  decode(chunk) {
    if (this.#state !== 'configured') throw domError(this.#scope, 'InvalidStateError', 'Not configured.');
    const data = chunkBytes(chunk);
    this.#sent++;
    this.#post({ t: 'decode', timestamp: chunk.timestamp, data }, [data]);
  }

  // Messages go in order; a unit waits on the page while the worker holds WORKER_UNITS.
  #post(message, transfer = []) {
    this.#waiting.push([message, transfer]);
    this.#pump();
  }

  #pump() {
    while (this.#waiting.length > 0 && this.#state !== 'closed') {
      const [message, transfer] = this.#waiting[0];
      if (message.t === 'decode') {
        if (this.#inWorker >= WORKER_UNITS) return;
        this.#inWorker++;
        this.#answers.push(true);
      }
      this.#waiting.shift();
      this.#worker.postMessage(message, transfer);
    }
  }

  flush() {
    if (this.#state !== 'configured') return Promise.reject(domError(this.#scope, 'InvalidStateError', 'Not configured.'));
    if (this.#done >= this.#sent) return Promise.resolve();
    return new Promise((resolve, reject) => this.#flushes.push({ until: this.#sent, resolve, reject }));
  }

  reset() {
    if (this.#state === 'closed') throw domError(this.#scope, 'InvalidStateError', 'Closed.');
    this.#abortFlushes();
    // the units still on the page are dropped undecoded, each as if answered
    const kept = this.#waiting.filter(([m]) => m.t !== 'decode');
    this.#done += this.#waiting.length - kept.length;
    for (const [message, transfer] of kept) this.#worker.postMessage(message, transfer);
    this.#waiting = [];
    this.#sent++;
    this.#dropUntil = this.#sent;
    this.#answers.push(false);
    this.#worker.postMessage({ t: 'reset' });
    this.#state = 'unconfigured';
  }

  close() {
    if (this.#state === 'closed') return;
    this.#state = 'closed';
    this.#abortFlushes();
    this.#waiting = [];
    this.#worker.terminate();
  }

  #abortFlushes() {
    const waiting = this.#flushes;
    this.#flushes = [];
    for (const f of waiting) f.reject(domError(this.#scope, 'AbortError', 'Aborted.'));
  }

  #fail(e) {
    if (this.#state === 'closed') return;
    this.close();
    this.#error?.(e);
  }

  #message(m) {
    if (m?.t === 'frame') return this.#frame(m);
    if (this.#state === 'closed') return;
    if (m?.t === 'done') {
      this.#done++;
      if (this.#answers.shift()) this.#inWorker--;
      while (this.#flushes.length > 0 && this.#flushes[0].until <= this.#done) this.#flushes.shift().resolve();
      this.#pump();
    } else if (m?.t === 'error') {
      this.#fail(domError(this.#scope, 'EncodingError', String(m.message ?? '')));
    }
  }

  #frame(m) {
    if (this.#state === 'closed' || this.#done < this.#dropUntil) {
      m.bitmap?.close?.();
      return;
    }
    if (m.bitmap) {
      m.bitmap.timestamp = m.timestamp;
      this.#output?.(m.bitmap);
      return;
    }
    let frame;
    try {
      frame = framePlanes(this.#scope, m);
    } catch (e) {
      this.#fail(domError(this.#scope, 'EncodingError', `The AV1 picture: ${e?.message ?? e}`.slice(0, 200)));
      return;
    }
    this.#output?.(frame);
  }
}
