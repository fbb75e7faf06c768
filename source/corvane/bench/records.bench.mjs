// Seal and open of full-size records through the WebAssembly core, next to
// libsodium's ChaCha20-Poly1305 on the same payloads. Printed, never asserted.
import { createRequire } from 'node:module';
import { loadWasm, wasmBuild, put, out } from '../tests/wasm/wasm-harness.mjs';
import { compare, row } from './ratio.mjs';

const require = createRequire(import.meta.url);
const sodium = require('libsodium-wrappers');
await sodium.ready;

const PAYLOAD = 16359;
const WARM = 200;
const ROUNDS = 2000;
const TRIALS = 5;
const payload = Uint8Array.from({ length: PAYLOAD }, (_, i) => (i * 31) & 255);

// Best of several trials, each with its own set-up (a fresh receiving side).
function best(setup) {
  let top = 0;
  for (let t = 0; t < TRIALS; ++t) {
    const fn = setup();
    for (let i = 0; i < WARM; ++i) fn();
    const t0 = performance.now();
    for (let i = 0; i < ROUNDS; ++i) fn();
    top = Math.max(top, (ROUNDS * PAYLOAD) / 1e6 / ((performance.now() - t0) / 1e3));
  }
  return top;
}

const { exports: x } = loadWasm(wasmBuild('corvane_host.wasm'));
const keys = Uint8Array.from({ length: 64 }, (_, i) => i);
const swapped = Uint8Array.from([...keys.subarray(32), ...keys.subarray(0, 32)]);
const records = (side, k) => {
  const b = put(x, k);
  const h = x.qh_records(b.ptr, 64, side);
  b.free();
  return h;
};

// Ours, the way the page calls: copy in, seal or open, copy the product out.
const dev = records(0, keys);
const sealOnce = () => {
  const b = put(x, payload);
  if (x.qx_seal(dev, 3, 4, b.ptr, b.len) !== 0) throw new Error('seal failed');
  out(x);
  b.free();
};
const ourSeal = best(() => sealOnce);

// Distinct records on both sides, as on the wire: none stays hot in the cache.
const comp = records(1, swapped);
const pool = [];
for (let i = 0; i < WARM + ROUNDS; ++i) {
  const b = put(x, payload);
  x.qx_seal(comp, 3, 4, b.ptr, b.len);
  pool.push(out(x));
  b.free();
}
const ourOpen = best(() => {
  const rx = records(0, keys);  // the lane is ordered: a fresh side opens the pool from 0
  let next = 0;
  return () => {
    const b = put(x, pool[next++]);
    if (x.qx_open(rx, 3, b.ptr, b.len) !== 4) throw new Error('open failed');
    out(x);
    b.free();
  };
});

// Theirs: the same sizes, a 12-byte nonce and 9 bytes of associated data.
const key = sodium.crypto_aead_chacha20poly1305_ietf_keygen();
const nonce = new Uint8Array(12);
const ad = new Uint8Array(9);
const theirSealOnce = () => sodium.crypto_aead_chacha20poly1305_ietf_encrypt(payload, ad, null, nonce, key);
const theirSeal = best(() => theirSealOnce);
const theirPool = pool.map(() => sodium.crypto_aead_chacha20poly1305_ietf_encrypt(payload, ad, null, nonce, key));
const theirOpen = best(() => {
  let next = 0;
  return () => sodium.crypto_aead_chacha20poly1305_ietf_decrypt(null, theirPool[next++], ad, nonce, key);
});

const line = (what, ours, theirs) =>
  console.log(`${what.padEnd(5)} ours ${ours.toFixed(1)} MB/s  libsodium ${theirs.toFixed(1)} MB/s  ratio ${(ours / theirs).toFixed(2)}x`);
console.log(`records of ${PAYLOAD}-byte payloads, best of ${TRIALS} x ${ROUNDS} (goal: ratio >= 1.00)`);
line('seal', ourSeal, theirSeal);
line('open', ourOpen, theirOpen);
// The goal's row: the seal, alternating with libsodium trial by trial.
row('chacha20-poly1305 seal 16359 B (wasm)', 'libsodium', compare(sealOnce, theirSealOnce), 1.8);
