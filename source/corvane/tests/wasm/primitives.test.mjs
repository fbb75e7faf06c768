// X25519 and SLH-DSA as the WebAssembly build computes them (32-bit sizes,
// X25519 in its ten-limb layout), through the host module.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { loadWasm, wasmBuild, call, out, hex, toHex, ROOT } from './wasm-harness.mjs';

const vectors = (name) => JSON.parse(readFileSync(path.join(ROOT, '../shared/vectors', name), 'utf8'));

test('X25519 in WebAssembly: RFC 7748 and every Wycheproof case', () => {
  const { exports: h } = loadWasm(wasmBuild('corvane_host.wasm'));
  const dh = (k, u) => {
    assert.equal(call(h, 'qh_x25519', hex(k), hex(u)), 0);
    return toHex(out(h));
  };
  const rfc = vectors('rfc_vectors.json').rfc7748_5_2_x25519;
  for (const v of rfc.vectors) assert.equal(dh(v.scalar, v.u), v.output);
  let k = rfc.iterated.initial_k, u = rfc.iterated.initial_u;
  for (let i = 0; i < 1000; i++) [k, u] = [dh(k, u), k];
  assert.equal(k, rfc.iterated.after['1000']);
  for (const g of vectors('wycheproof_x25519_test.json').testGroups) {
    for (const t of g.tests) assert.equal(dh(t.private, t.public), t.shared, `tcId ${t.tcId}`);
  }
});

test('SLH-DSA-SHA2-128f in WebAssembly: every vector case', () => {
  const { exports: h } = loadWasm(wasmBuild('corvane_host.wasm'));
  for (const t of vectors('slhdsa_sha2_128f.json').tests) {
    const got = call(h, 'qh_slh_verify', hex(t.pk), hex(t.context), hex(t.message), hex(t.signature));
    assert.equal(got, t.testPassed ? 1 : 0, `tcId ${t.tcId}: ${t.reason}`);
  }
});
