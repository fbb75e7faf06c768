import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadWasm, pageCore } from './wasm-harness.mjs';

test('the core module imports nothing and exports only its own names', () => {
  const { module } = loadWasm(pageCore('corvane.wasm'));
  assert.deepEqual(WebAssembly.Module.imports(module), []);
  for (const e of WebAssembly.Module.exports(module)) {
    assert.ok(e.name === 'memory' || e.name.startsWith('qx_'), e.name);
  }
});

test('interface basics through the module', () => {
  const { exports: x } = loadWasm(pageCore('corvane.wasm'));
  assert.equal(x.qx_version(), 514);
  assert.equal(x.qx_out_len(), 0);
  assert.notEqual(x.qx_out_ptr(), 0);
  const p = x.qx_alloc(0);
  assert.notEqual(p, 0);
  x.qx_free(p, 0);
  const q = x.qx_alloc(64);
  assert.throws(() => x.qx_free(q, 63), WebAssembly.RuntimeError);
});

test('an allocation of 2^31 bytes or more traps', () => {
  const { exports: x } = loadWasm(pageCore('corvane.wasm'));
  assert.throws(() => x.qx_alloc(0x80000000), WebAssembly.RuntimeError);
  assert.throws(() => x.qx_alloc(-1), WebAssembly.RuntimeError);
});

test('qx_drop of unknown handles is harmless', () => {
  const { exports: x } = loadWasm(pageCore('corvane.wasm'));
  x.qx_drop(0);
  x.qx_drop(12345);
  assert.equal(x.qx_out_len(), 0);
});
