// Loads the built modules in node with an empty import object, and moves
// bytes in and out the way the page does.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../../../..');
export const pageCore = (name) => path.join(ROOT, 'source/norvo-os-remote-control/core', name);
export const wasmBuild = (name) => path.join(ROOT, 'build/wasm', name);

const modules = new Map();
export function loadWasm(file) {
  let module = modules.get(file);
  if (!module) {
    module = new WebAssembly.Module(readFileSync(file));
    modules.set(file, module);
  }
  const instance = new WebAssembly.Instance(module, {});
  return { module, instance, exports: instance.exports };
}

// Copies bytes into a fresh buffer; the caller frees it with free().
export function put(x, bytes) {
  const len = bytes.length;
  const ptr = x.qx_alloc(len);
  new Uint8Array(x.memory.buffer, ptr, len).set(bytes);
  return { ptr, len, free: () => x.qx_free(ptr, len) };
}

export function out(x) {
  return new Uint8Array(x.memory.buffer, x.qx_out_ptr(), x.qx_out_len()).slice();
}

// Calls fn with every byte argument copied in, freeing them afterwards.
export function call(x, fn, ...args) {
  const bufs = [];
  const flat = [];
  for (const a of args) {
    if (a instanceof Uint8Array) {
      const b = put(x, a);
      bufs.push(b);
      flat.push(b.ptr, b.len);
    } else flat.push(a);
  }
  try {
    return x[fn](...flat);
  } finally {
    for (const b of bufs) b.free();
  }
}

export const text = (s) => new TextEncoder().encode(s);
export const hex = (h) => Uint8Array.from(h.match(/../g) ?? [], (b) => parseInt(b, 16));
export const toHex = (b) => Buffer.from(b).toString('hex');

export const CODES = ['malformed', 'version', 'bad_mac', 'bad_signature', 'unknown_code', 'code_expired',
  'unknown_device', 'revoked', 'decrypt', 'replay', 'too_large', 'order', 'key_agreement', 'lost', 'expired'];
export const codeOf = (rc) => (rc < 0 ? CODES[-rc - 1] : null);
