// The WebAssembly build makes the same pair1, knock and hello as the native
// build for the same entropy (the digests are pinned in tests/golden_test.cpp too).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { loadWasm, pageCore, wasmBuild, call, out, text } from './wasm-harness.mjs';

const GOLDEN = {
  pair1: '1ca7617949ad9511bfa96a2079fbc6a8ead17581988be47236c0cd447fdd901a',
  knock: '78bde555ed124ec04bd4cf06713fa289985185281e9c933d5ae433a803caba44',
  hello: '5536c9f2ba0d751297cd1bf8ab9542ae6473d58a2bcf194510fc590c2a833208',
};

const digest = (bytes) => createHash('sha256').update(bytes).digest('hex');
function entropy(x, seed) {
  const p = x.qx_alloc(32);
  new Uint8Array(x.memory.buffer, p, 32).set(new Uint8Array(32).map((_, i) => (seed * 37 + i) & 0xff));
  return p;
}

test('pair1, the knock and hello match the native build byte for byte', () => {
  const dev = loadWasm(pageCore('corvane.wasm')).exports;
  const pc = loadWasm(wasmBuild('corvane_host.wasm')).exports;
  const computer = pc.qh_computer(entropy(pc, 1));
  assert.ok(call(pc, 'qh_code', computer, 2, 1700000000, text('http://127.0.0.1:9'), entropy(pc, 2)) >= 0);
  const link = text(`http://127.0.0.1:8080/#${new TextDecoder().decode(out(pc))}`);
  const h = call(dev, 'qx_pair_start', link, text('Desk\nweb\n1'), entropy(dev, 3));
  assert.ok(h > 0);
  const pair1 = out(dev);
  assert.equal(digest(pair1), GOLDEN.pair1);
  const rv = call(dev, 'qx_link_rendezvous', link);
  assert.equal(dev.qx_rv_knock(rv, entropy(dev, 4)), 0);
  assert.equal(digest(out(dev)), GOLDEN.knock);
  assert.ok(call(pc, 'qh_pair2', computer, pair1, text('Studio'), 1, entropy(pc, 5)) >= 0);
  assert.equal(call(dev, 'qx_pair_answer', h, out(pc)), 0);
  assert.ok(dev.qx_pair_confirm(h) > 0);
  assert.equal(dev.qx_pair_host(h), 0);
  const blob = out(dev);
  assert.ok(call(dev, 'qx_session_start', blob, entropy(dev, 6)) > 0);
  assert.equal(digest(out(dev)), GOLDEN.hello);
});
