// A computer's records may ask for far more than they carry: the built core
// refuses them and its memory stays within the reassembler's budgets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadWasm, pageCore, call, codeOf } from './wasm-harness.mjs';

const MiB = 1 << 20;
const SHARD = 16336;

// A repair-coded shard payload (flags: bit 0 key, bit 1 repair-coded).
function shard({ id, index, data, recovery, length, flags = 2, body = 0 }) {
  const b = new Uint8Array(23 + body);
  const v = new DataView(b.buffer);
  v.setUint32(0, id);
  v.setUint16(4, index);
  v.setUint16(6, data);
  b[8] = flags;
  v.setUint16(17, recovery);
  v.setUint32(19, length);
  b.fill(0x5a, 23);
  return b;
}
const plainKey = (id) => Uint8Array.of(0, 0, 0, id, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9);

function fresh() {
  const { exports: x } = loadWasm(pageCore('corvane.wasm'));
  return { x, r: x.qx_reassembler(0), mem: () => x.memory.buffer.byteLength };
}

test('one shard announcing thousands of recovery shards costs no decode', () => {
  const { x, r, mem } = fresh();
  const start = mem();
  // A lone data shard comes back as a copy of the recovery shard that came.
  for (let id = 0; id < 10; id++) {
    const rc = call(x, 'qx_reassemble', r, shard({ id, index: 16504, data: 1, recovery: 16504, length: SHARD, flags: 3, body: SHARD }), 0);
    assert.equal(rc, 1);
  }
  // Two data shards rebuilt from the last two of 16,504: refused before decoding.
  for (let id = 10; id < 20; id++) {
    const far = (index) => shard({ id, index, data: 2, recovery: 16504, length: 2 * SHARD, flags: 3, body: SHARD });
    assert.equal(call(x, 'qx_reassemble', r, far(16504), 0), 0);
    assert.equal(codeOf(call(x, 'qx_reassemble', r, far(16505), 0)), 'malformed');
  }
  assert.ok(mem() - start <= 2 * MiB, `grew ${(mem() - start) / MiB} MiB`);
  assert.equal(call(x, 'qx_reassemble', r, plainKey(20), 0), 1);
});

test('empty data shards beside one recovery shard cost their own bytes only', () => {
  const { x, r, mem } = fresh();
  const start = mem();
  assert.equal(call(x, 'qx_reassemble', r, plainKey(0), 0), 1);
  const data = 16504;
  for (let i = 0; i < data - 1; i++) {
    assert.equal(call(x, 'qx_reassemble', r, shard({ id: 1, index: i, data, recovery: 1, length: SHARD }), 0), 0);
  }
  const rc = call(x, 'qx_reassemble', r, shard({ id: 1, index: data, data, recovery: 1, length: SHARD, body: SHARD }), 0);
  assert.equal(codeOf(rc), 'malformed');
  assert.ok(mem() - start <= 4 * MiB, `grew ${(mem() - start) / MiB} MiB`);
});

test('shards of units that never complete stay within the pending budget', () => {
  const { x, r, mem } = fresh();
  const start = mem();
  let refused = 0;
  for (let n = 0; n < 6000 && !refused; n++) {
    const rc = call(x, 'qx_reassemble', r,
      shard({ id: n % 32, index: n >> 5, data: 16504, recovery: 0, length: 16504 * 16000, body: SHARD }), 0);
    if (rc < 0) {
      assert.equal(codeOf(rc), 'malformed');
      refused = n;
    } else assert.equal(rc, 0);
  }
  assert.ok(refused > 3000, `refused at ${refused}`);
  // 64 MiB of shards, and the allocator's slack around them.
  assert.ok(mem() - start <= 72 * MiB, `grew ${(mem() - start) / MiB} MiB`);
  assert.equal(call(x, 'qx_reassemble', r, plainKey(40), 0), 1);
});

test('the converter refuses units larger than any the reassembler gives out before scanning them', () => {
  const { x, mem } = fresh();
  const c = x.qx_avc();
  const huge = new Uint8Array(64 * MiB + 1);
  huge.set([0, 0, 1, 0x65]);
  const start = mem();
  assert.equal(codeOf(call(x, 'qx_avc_convert', c, huge)), 'malformed');
  // The input's own copy, nothing beyond it.
  assert.ok(mem() - start <= 66 * MiB, `grew ${(mem() - start) / MiB} MiB`);
  const codes = new Uint8Array(16 * MiB);
  for (let i = 0; i < codes.length; i += 4) codes.set([0, 0, 1, 0x41], i);
  assert.equal(call(x, 'qx_avc_convert', c, codes), 0);
  assert.equal(x.qx_out_len(), codes.length / 4 * 5);
});
