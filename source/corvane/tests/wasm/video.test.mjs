import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadWasm, pageCore, wasmBuild, call, out, codeOf } from './wasm-harness.mjs';

// Cuts a unit with the test module; flags bit 0 key, bit 1 repair-coded.
function cut(host, bytes, id, flags, captureUs, shardBytes, recovery) {
  const n = call(host, 'qh_shards', bytes, id, flags, captureUs, shardBytes, recovery);
  assert.ok(n > 0, `qh_shards: ${codeOf(n)}`);
  const all = out(host);
  const view = new DataView(all.buffer);
  const shards = [];
  for (let o = 0; o < all.length;) {
    const len = view.getUint32(o);
    shards.push(all.slice(o + 4, o + 4 + len));
    o += 4 + len;
  }
  assert.equal(shards.length, n);
  return shards;
}

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s;
  };
}

const plainUnit = (id, key) => {
  const b = new Uint8Array(18);
  const v = new DataView(b.buffer);
  v.setUint32(0, id);
  v.setUint16(6, 1);
  b[8] = key ? 1 : 0;
  b[17] = 0x5a;
  return b;
};

test('the core module still imports nothing and exports the reassembler', () => {
  const { module } = loadWasm(pageCore('corvane.wasm'));
  assert.deepEqual(WebAssembly.Module.imports(module), []);
  const names = WebAssembly.Module.exports(module).map((e) => e.name);
  for (const n of ['qx_reassembler', 'qx_reassemble', 'qx_reassembler_next', 'qx_reassembler_wait',
    'qx_reassembler_repair', 'qx_reassembler_loss']) assert.ok(names.includes(n), n);
  assert.ok(!names.includes('qh_shards'));
});

test('repair-coded units cut by the test module come back byte-exact with shards lost', () => {
  const { exports: core } = loadWasm(pageCore('corvane.wasm'));
  const { exports: host } = loadWasm(wasmBuild('corvane_host.wasm'));
  const r = core.qx_reassembler(0);
  const next = rng(7);
  for (let id = 0; id < 30; id++) {
    const len = next() % 20000;
    const data = Uint8Array.from({ length: len }, () => next() & 255);
    const recovery = 1 + (next() % 8);
    const shards = cut(host, data, id, id === 0 ? 3 : 2, id * 16000, 1200, recovery);
    // Drop `recovery` data shards where there are that many.
    const dataCount = shards.length - recovery;
    const lost = new Set();
    while (lost.size < Math.min(recovery, dataCount)) lost.add(next() % dataCount);
    let outs = 0;
    for (let i = 0; i < shards.length; i++) {
      if (lost.has(i)) continue;
      const rc = call(core, 'qx_reassemble', r, shards[i], id * 16);
      assert.ok(rc >= 0, codeOf(rc));
      if (rc === 1) {
        outs++;
        const au = out(core);
        const v = new DataView(au.buffer);
        assert.equal(v.getUint32(0), id);
        assert.equal(au[4], id === 0 ? 1 : 0);
        assert.equal(Number(v.getBigUint64(8)), id * 16000);
        assert.deepEqual(au.slice(16), data);
      }
    }
    assert.equal(outs, 1, `unit ${id}`);
  }
  core.qx_drop(r);
});

test('a gap says "lost" once, then units are dropped until a key unit', () => {
  const { exports: core } = loadWasm(pageCore('corvane.wasm'));
  const r = core.qx_reassembler(0);
  const steps = [[1, true, 1], [2, false, 1], [4, false, 'lost'], [5, false, 0], [6, false, 0], [7, true, 1]];
  for (const [id, key, want] of steps) {
    const rc = call(core, 'qx_reassemble', r, plainUnit(id, key), 0);
    assert.equal(rc < 0 ? codeOf(rc) : rc, want, `unit ${id}`);
    if (rc === 1) assert.equal(new DataView(out(core).buffer).getUint32(0), id);
  }
  assert.equal(codeOf(call(core, 'qx_reassemble', 12345, plainUnit(8, true), 0)), 'order');
});

test('the repair wait holds a unit past a gap for 500 ms, and times pass as doubles', () => {
  const { exports: core } = loadWasm(pageCore('corvane.wasm'));
  const r = core.qx_reassembler(1);
  assert.equal(call(core, 'qx_reassemble', r, plainUnit(1, true), 1e12), 1);
  assert.equal(call(core, 'qx_reassemble', r, plainUnit(3, false), 1e12 + 100.9), 0);
  assert.equal(core.qx_reassembler_wait(r, 1e12 + 100), 500);
  assert.equal(core.qx_reassembler_next(r, 1e12 + 599), 0);
  assert.equal(codeOf(core.qx_reassembler_next(r, 1e12 + 600)), 'lost');
  assert.equal(core.qx_reassembler_repair(r, 1e12 + 600), 0);
  assert.equal(core.qx_reassembler_wait(r, NaN), 0);
});

test('loss reports count the shards of repair-coded units', () => {
  const { exports: core } = loadWasm(pageCore('corvane.wasm'));
  const { exports: host } = loadWasm(wasmBuild('corvane_host.wasm'));
  const r = core.qx_reassembler(0);
  const a = cut(host, new Uint8Array(100), 1, 3, 0, 40, 2); // 3 data + 2 recovery
  const b = cut(host, new Uint8Array(100), 2, 2, 200000, 40, 2);
  for (const i of [0, 2, 3, 4]) call(core, 'qx_reassemble', r, a[i], 0);
  assert.equal(core.qx_reassembler_loss(r), 0);
  call(core, 'qx_reassemble', r, b[0], 0);
  assert.equal(core.qx_reassembler_loss(r), 1);
  const v = new DataView(out(core).buffer);
  assert.deepEqual([0, 4, 8, 12, 16, 20, 24].map((o) => v.getUint32(o)), [4, 1, 1, 1, 1, 1, 1]);
  assert.equal(out(core).length, 28);
  assert.equal(core.qx_reassembler_loss(r), 0);
});
