import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadWasm, pageCore, wasmBuild, call, out, hex, codeOf } from './wasm-harness.mjs';

// Every export of the page's module, with nothing test-only among them.
const EXPORTS = `qx_alloc qx_free qx_out_ptr qx_out_len qx_drop qx_version qx_link_info qx_link_rendezvous
  qx_pair_start qx_pair_answer qx_pair_confirm qx_pair_host qx_host_info qx_host_rendezvous qx_session_start
  qx_session_welcome qx_seal qx_open qx_rv_knock qx_rv_seal qx_rv_open qx_origin_verdict qx_origin_wait qx_move
  qx_in_new qx_in_move qx_in_button qx_in_wheel qx_in_key qx_in_text qx_in_finish qx_keysym qx_reassembler
  qx_reassemble qx_reassembler_next qx_reassembler_wait qx_reassembler_repair qx_reassembler_loss qx_avc
  qx_avc_convert qx_audio_packet qx_audio_payload qx_file_chunk`.split(/\s+/);

test('the core module imports nothing and exports exactly its interface', () => {
  const { module } = loadWasm(pageCore('corvane.wasm'));
  assert.deepEqual(WebAssembly.Module.imports(module), []);
  const names = WebAssembly.Module.exports(module).map((e) => e.name);
  assert.deepEqual(names.filter((n) => n !== 'memory').sort(), [...EXPORTS].sort());
  assert.ok(names.includes('memory'));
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

test('handles of a fresh instance count from 1 and are never reused', () => {
  const { exports: x } = loadWasm(pageCore('corvane.wasm'));
  assert.equal(x.qx_in_new(), 1);
  assert.equal(x.qx_avc(), 2);
  x.qx_drop(1);
  assert.equal(x.qx_reassembler(0), 3);
  x.qx_drop(1);
  assert.equal(codeOf(x.qx_in_move(1, 0, 0)), 'order', 'the dropped batch is gone');
  assert.equal(x.qx_in_new(), 4);
  // The objects still held were not disturbed by the drops.
  assert.equal(call(x, 'qx_avc_convert', 2, hex('0000016588')), 1);
  assert.equal(x.qx_reassembler_next(3, 0), 0);
});

test('a handle of the wrong kind is "order" and keeps working as what it is', () => {
  const { exports: x } = loadWasm(wasmBuild('corvane_host.wasm'));
  const records = call(x, 'qh_records', Uint8Array.from({ length: 64 }, (_, i) => i), 0);
  assert.ok(records > 0);
  assert.equal(call(x, 'qx_seal', records, 0, 1, hex('aa')), 0);
  const before = out(x);
  assert.equal(codeOf(call(x, 'qx_pair_answer', records, new Uint8Array(200))), 'order');
  assert.equal(codeOf(x.qx_pair_confirm(records)), 'order', 'a consuming export puts it back');
  assert.equal(codeOf(x.qx_in_finish(records)), 'order');
  assert.deepEqual(out(x), before);
  // Still the same Records: the next seal on ctl has sequence 1.
  assert.equal(call(x, 'qx_seal', records, 0, 1, hex('aa')), 0);
  assert.equal(new DataView(out(x).buffer).getBigUint64(1), 1n);
});
