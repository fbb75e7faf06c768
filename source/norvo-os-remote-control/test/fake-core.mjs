// Test doubles for the wire core's exports: a whole core in JavaScript (its own
// memory, a checking allocator, an output buffer and whatever exports a test
// adds), or the real module with its allocator counted. A Core is made over
// either through loadCore itself, by standing in for WebAssembly.instantiate.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { loadCore } from '../core/core.js';
import { utf8 } from './fakes.mjs';

export { utf8 };
export const CORE_WASM = fileURLToPath(new URL('../core/corvane.wasm', import.meta.url));
export const coreBytes = () => readFileSync(CORE_WASM);
/** The page's real core, loaded the page's way. */
export const loadTestCore = () => loadCore(coreBytes());

const encoder = new TextEncoder();
const decoder = new TextDecoder();

function tools(memory) {
  return {
    bytes: (ptr, len) => new Uint8Array(memory.buffer, ptr, len).slice(),
    text: (ptr, len) => decoder.decode(new Uint8Array(memory.buffer, ptr, len)),
  };
}

// Wraps every added export so that ctx.calls records [name, ...args].
function recorded(ctx, extra) {
  const out = {};
  for (const [name, fn] of Object.entries(extra)) {
    out[name] = (...args) => {
      ctx.calls.push([name, ...args]);
      return fn(...args);
    };
  }
  return out;
}

/**
 * A core made of JavaScript. extra(ctx) answers the exports to add; ctx gives
 * bytes(ptr, len), text(ptr, len), output(bytes|text), calls, dropped, live
 * (allocations not yet freed), allocs and frees.
 */
export function fakeExports(extra = () => ({}), { version = 514 } = {}) {
  const memory = new WebAssembly.Memory({ initial: 1 });
  let top = 64;
  let outPtr = 8;
  let outLen = 0;
  const reserve = (n) => {
    const need = top + n - memory.buffer.byteLength;
    if (need > 0) memory.grow(Math.ceil(need / 65536));
    const p = top;
    top += n;
    return p;
  };
  const ctx = {
    ...tools(memory),
    memory,
    calls: [],
    dropped: [],
    live: new Map(),
    allocs: [],
    frees: [],
    outReads: 0,
    output(value) {
      const b = typeof value === 'string' ? encoder.encode(value) : value;
      const p = reserve(Math.max(b.length, 1));
      new Uint8Array(memory.buffer, p, b.length).set(b);
      outPtr = p;
      outLen = b.length;
    },
  };
  const exports = {
    memory,
    qx_alloc(len) {
      const n = Math.max(len, 1);
      const p = reserve(n);
      ctx.live.set(p, n);
      ctx.allocs.push([p, len]);
      return p;
    },
    qx_free(p, len) {
      const n = Math.max(len, 1);
      if (ctx.live.get(p) !== n) throw new WebAssembly.RuntimeError('unreachable');
      new Uint8Array(memory.buffer, p, n).fill(0);
      ctx.live.delete(p);
      ctx.frees.push([p, len]);
    },
    qx_out_ptr: () => (ctx.outReads++, outPtr),
    qx_out_len: () => outLen,
    qx_drop: (h) => void ctx.dropped.push(h),
    qx_version: () => version,
  };
  Object.assign(exports, recorded(ctx, extra(ctx)));
  return { exports, ctx };
}

/**
 * The real module's exports with its allocator counted, plus exports that a
 * test adds over its memory (they cannot set the real output buffer).
 */
export function countedExports(real, extra = () => ({})) {
  const ctx = { ...tools(real.memory), calls: [], dropped: [], live: new Map(), allocs: [], frees: [] };
  const exports = { ...real };
  exports.qx_alloc = (len) => {
    const p = real.qx_alloc(len);
    ctx.live.set(p, len);
    ctx.allocs.push([p, len]);
    return p;
  };
  exports.qx_free = (p, len) => {
    real.qx_free(p, len);
    ctx.live.delete(p);
    ctx.frees.push([p, len]);
  };
  exports.qx_drop = (h) => {
    ctx.dropped.push(h);
    real.qx_drop(h);
  };
  Object.assign(exports, recorded(ctx, extra(ctx)));
  return { exports, ctx };
}

export function realExports() {
  return new WebAssembly.Instance(new WebAssembly.Module(coreBytes()), {}).exports;
}

/** Makes a Core over the given exports through loadCore; imports seen are kept in seen.imports. */
export async function coreOver(exports, source = new Uint8Array(8), seen = {}) {
  const real = WebAssembly.instantiate;
  WebAssembly.instantiate = async (bytes, imports) => {
    seen.imports = imports;
    return { module: null, instance: { exports } };
  };
  try {
    return await loadCore(source);
  } finally {
    WebAssembly.instantiate = real;
  }
}

export const be32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
export const be64 = (n) => {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt(n));
  return [...b];
};
