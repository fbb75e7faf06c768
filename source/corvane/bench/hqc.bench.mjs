// HQC-256 through the test peer's WebAssembly module, ms per operation, next
// to @oqs/liboqs-js's HQC-256 (an older revision with the same n) in the same
// run. Printed only.
import { performance } from 'node:perf_hooks';
import { loadWasm, put, out, wasmBuild } from '../tests/wasm/wasm-harness.mjs';
import { timeOnce } from './ratio.mjs';

const PK = 7237;
const CT = 14421;

// The fastest call over minMs, after a warm-up: load can only lengthen a call.
function time(fn, minMs = 400) {
  fn();
  return timeOnce(fn, minMs);
}

function ours() {
  const { exports: x } = loadWasm(wasmBuild('corvane_host.wasm'));
  const seed = put(x, new Uint8Array(32).fill(7));
  const m = put(x, new Uint8Array(32).fill(9));
  const salt = put(x, new Uint8Array(16).fill(3));
  x.qh_hqc_keygen(seed.ptr);
  const keys = out(x);
  const pk = put(x, keys.subarray(0, PK));
  const sk = put(x, keys.subarray(PK));
  x.qh_hqc_encaps(pk.ptr, m.ptr, salt.ptr);
  const ct = put(x, out(x).subarray(0, CT));
  const r = {
    keygen: time(() => x.qh_hqc_keygen(seed.ptr)),
    encaps: time(() => x.qh_hqc_encaps(pk.ptr, m.ptr, salt.ptr)),
    decaps: time(() => x.qh_hqc_decaps(sk.ptr, ct.ptr)),
  };
  for (const b of [seed, m, salt, pk, sk, ct]) b.free();
  return r;
}

async function theirs() {
  try {
    const { createHQC256 } = await import('@oqs/liboqs-js');
    const kem = await createHQC256();
    const { publicKey, secretKey } = kem.generateKeyPair();
    const { ciphertext } = kem.encapsulate(publicKey);
    const r = {
      keygen: time(() => kem.generateKeyPair()),
      encaps: time(() => kem.encapsulate(publicKey)),
      decaps: time(() => kem.decapsulate(ciphertext, secretKey)),
    };
    kem.destroy();
    return r;
  } catch (e) {
    console.log(`liboqs-js HQC-256 could not run on node ${process.version}: ${e && e.message ? e.message : e}`);
    return null;
  }
}

// The AVX2 reference implementation's own published figures, native, in ms:
// the goal is to stay within 2.5x of them from WebAssembly.
const REFERENCE = { keygen: 0.145, encaps: 0.288, decaps: 0.574 };

// Ours several times over, for the spread.
const runs = Array.from({ length: 5 }, ours);
const median = (xs) => [...xs].sort((p, q) => p - q)[xs.length >> 1];
const a = {};
for (const op of Object.keys(REFERENCE)) a[op] = median(runs.map((r) => r[op]));
const b = await theirs();
console.log('HQC-256 in WebAssembly, ms per operation');
for (const op of ['keygen', 'encaps', 'decaps']) {
  let line = `  ${op.padEnd(7)} ours ${a[op].toFixed(3).padStart(8)}`;
  if (b) line += `   liboqs-js ${b[op].toFixed(3).padStart(8)}   ours/theirs ${(a[op] / b[op]).toFixed(2)}`;
  console.log(line);
}
for (const op of Object.keys(REFERENCE)) {
  const xs = runs.map((r) => r[op] / REFERENCE[op]);
  const slow = a[op] / REFERENCE[op];
  console.log(`  ${op.padEnd(7)} ours/published AVX2 reference ${slow.toFixed(2)}x slower ` +
    `(${Math.min(...xs).toFixed(2)}-${Math.max(...xs).toFixed(2)})  goal <= 2.5x ${slow <= 2.5 ? 'met' : 'not met'}`);
}
