// HQC-256 inside the test peer's module: keygen, encaps and decaps on the
// reference vectors, byte for byte, on the module's own stack.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { ROOT, loadWasm, put, out, hex, toHex, wasmBuild } from './wasm-harness.mjs';

const PK = 7237;
const SK = 7333;
const CT = 14421;
const doc = JSON.parse(readFileSync(path.join(ROOT, '../shared/vectors/hqc256.json'), 'utf8'));

// Calls an export whose arguments are bare addresses of fixed-size inputs.
function run(x, fn, ...inputs) {
  const bufs = inputs.map((b) => put(x, b));
  try {
    assert.equal(x[fn](...bufs.map((b) => b.ptr)), 0);
    return out(x);
  } finally {
    for (const b of bufs) b.free();
  }
}

test('HQC-256 in the module reproduces the reference vectors', () => {
  const { exports: x } = loadWasm(wasmBuild('corvane_host.wasm'));
  assert.equal(doc.vectors.length, 5);
  for (const v of doc.vectors) {
    const keys = run(x, 'qh_hqc_keygen', hex(v.seed));
    assert.equal(keys.length, PK + SK);
    const pk = keys.subarray(0, PK);
    const sk = keys.subarray(PK);
    assert.equal(toHex(pk), v.pk, v.description);
    assert.equal(toHex(sk), v.sk, v.description);

    const enc = run(x, 'qh_hqc_encaps', pk, hex(v.m), hex(v.salt));
    assert.equal(enc.length, CT + 32);
    const ct = enc.subarray(0, CT);
    assert.equal(toHex(ct), v.ct, v.description);
    assert.equal(toHex(enc.subarray(CT)), v.ss, v.description);

    assert.equal(toHex(run(x, 'qh_hqc_decaps', sk, ct)), v.ss, v.description);
    for (const r of v.implicit_rejection) {
      const bad = ct.slice();
      bad[r.ct_byte_index] ^= parseInt(r.xor_mask, 16);
      assert.equal(toHex(run(x, 'qh_hqc_decaps', sk, bad)), r.decaps_ss, `${v.description}, byte ${r.ct_byte_index}`);
    }
  }
});
