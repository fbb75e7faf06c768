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

// The seal against libsodium on lengths around the block and four-block
// boundaries of ChaCha20 and Poly1305, and every valid Wycheproof case.
test('ChaCha20-Poly1305 seal in WebAssembly: libsodium and Wycheproof', async () => {
  const { createRequire } = await import('node:module');
  const sodium = createRequire(import.meta.url)('libsodium-wrappers');
  await sodium.ready;
  const { exports: h } = loadWasm(wasmBuild('corvane_host.wasm'));
  const seal = (key, nonce, aad, plain) => {
    assert.equal(call(h, 'qh_aead_seal', key, nonce, aad, plain), 0);
    return toHex(out(h));
  };
  const bytes = (n) => crypto.getRandomValues(new Uint8Array(n));
  const lengths = [0, 1, 15, 16, 17, 63, 64, 65, 111, 112, 113, 127, 128, 129, 255, 256, 257, 1000, 16359];
  for (const n of lengths) {
    for (const aadLen of [0, 9, 16, 130]) {
      const key = bytes(32), nonce = bytes(12), aad = bytes(aadLen), plain = bytes(n);
      // Extreme limbs too: all-ones text and key.
      if (n === 16359) { plain.fill(0xff); key.fill(0xff); }
      const want = toHex(sodium.crypto_aead_chacha20poly1305_ietf_encrypt(plain, aad, null, nonce, key));
      assert.equal(seal(key, nonce, aad, plain), want, `${n} bytes, ${aadLen} of aad`);
    }
  }
  let cases = 0;
  for (const g of vectors('wycheproof_chacha20_poly1305_test.json').testGroups) {
    if (g.ivSize !== 96) continue;
    for (const t of g.tests) {
      if (t.result === 'invalid') continue;
      assert.equal(seal(hex(t.key), hex(t.iv), hex(t.aad), hex(t.msg)), t.ct + t.tag, `tcId ${t.tcId}`);
      cases++;
    }
  }
  assert.ok(cases > 0);
});
