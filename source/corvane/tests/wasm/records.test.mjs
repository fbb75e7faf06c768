import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadWasm, pageCore, wasmBuild, call, out, codeOf, toHex } from './wasm-harness.mjs';

// Send key 00..1f, receive key 20..3f; the native tests pin the same record.
const KEYS = Uint8Array.from({ length: 64 }, (_, i) => i);
const SWAPPED = Uint8Array.from([...KEYS.subarray(32), ...KEYS.subarray(0, 32)]);
const GOLDEN_CTL = '01000000000000000070dd2e5dc2cc2d90a64314110ea19e83a27f6f0c10';
const CH = { ctl: 0, in: 1, mv: 2, vid: 3, file: 4 };

function pair() {
  const { exports: x } = loadWasm(wasmBuild('corvane_host.wasm'));
  const dev = call(x, 'qh_records', KEYS, 0);
  const comp = call(x, 'qh_records', SWAPPED, 1);
  assert.ok(dev > 0 && comp > 0);
  const seal = (h, ch, kind, payload) => {
    const rc = call(x, 'qx_seal', h, ch, kind, payload);
    return rc === 0 ? out(x) : codeOf(rc);
  };
  const open = (h, ch, record) => call(x, 'qx_open', h, ch, record);
  return { x, dev, comp, seal, open };
}

test('the shipped module has the record exports and nothing of the test peer', () => {
  const names = WebAssembly.Module.exports(loadWasm(pageCore('corvane.wasm')).module).map((e) => e.name);
  assert.ok(names.includes('qx_seal') && names.includes('qx_open'));
  assert.deepEqual(names.filter((n) => !n.startsWith('qx_') && n !== 'memory'), []);
  const host = WebAssembly.Module.exports(loadWasm(wasmBuild('corvane_host.wasm')).module).map((e) => e.name);
  assert.ok(host.includes('qh_records'));
});

test('golden record matches the native build and opens on the other side', () => {
  const { x, dev, comp, seal, open } = pair();
  const hello = new TextEncoder().encode('hello');
  const rec = seal(dev, CH.ctl, 1, hello);
  assert.equal(toHex(rec), GOLDEN_CTL);
  assert.equal(open(comp, CH.ctl, rec), 1);
  assert.deepEqual(out(x), hello);
  // And back, computer to device, on every channel with a large payload.
  for (const ch of Object.values(CH)) {
    const payload = Uint8Array.from({ length: 16359 }, (_, i) => (i * 7 + ch) & 255);
    const r = seal(comp, ch, 4, payload);
    assert.equal(r.length, 16384);
    assert.equal(open(dev, ch, r), 4);
    assert.deepEqual(out(x), payload);
  }
});

test('record edge cases', () => {
  const { x, dev, comp, seal, open } = pair();
  const r = (ch, n = 3) => seal(comp, ch, 2, new Uint8Array(n).fill(ch));
  const cases = [
    ['empty payload seals to 25 bytes', () => seal(dev, CH.in, 5, new Uint8Array(0)).length, 25],
    ['16,360-byte payload', () => seal(dev, CH.in, 5, new Uint8Array(16360)), 'too_large'],
    ['kind 256', () => seal(dev, CH.in, 256, new Uint8Array(1)), 'malformed'],
    ['channel 5', () => seal(dev, 5, 1, new Uint8Array(1)), 'malformed'],
    ['negative channel reads as a large one', () => seal(dev, -1, 1, new Uint8Array(1)), 'malformed'],
    ['open of 0 bytes', () => codeOf(open(dev, CH.ctl, new Uint8Array(0))), 'malformed'],
    ['open of 24 bytes', () => codeOf(open(dev, CH.ctl, new Uint8Array(24))), 'malformed'],
    ['open of 16,385 bytes', () => codeOf(open(dev, CH.ctl, new Uint8Array(16385))), 'too_large'],
    ['unknown handle', () => codeOf(open(999, CH.ctl, new Uint8Array(25))), 'order'],
    ['a record sealed for in, opened on vid', () => codeOf(open(dev, CH.vid, r(CH.in))), 'decrypt'],
    ['own record on own side', () => codeOf(open(dev, CH.ctl, seal(dev, CH.ctl, 1, new Uint8Array(2)))), 'decrypt'],
  ];
  for (const [what, run, want] of cases) assert.deepEqual(run(), want, what);

  // Ordered lane: 0 then 2 is "replay"; 1 then 2 opens; a repeat is "replay".
  const c = [r(CH.ctl), r(CH.ctl), r(CH.ctl)];
  assert.equal(open(dev, CH.ctl, c[0]), 2);
  assert.equal(codeOf(open(dev, CH.ctl, c[2])), 'replay');
  const kindAltered = c[1].slice();
  kindAltered[0] ^= 1;
  assert.equal(codeOf(open(dev, CH.ctl, kindAltered)), 'decrypt');
  assert.equal(open(dev, CH.ctl, c[1]), 2);
  assert.equal(open(dev, CH.ctl, c[2]), 2);
  assert.equal(codeOf(open(dev, CH.ctl, c[2])), 'replay');

  // mv: 5 then 3 open; 3 again is dropped with an empty output.
  const m = Array.from({ length: 6 }, () => r(CH.mv));
  assert.equal(open(dev, CH.mv, m[5]), 2);
  assert.equal(open(dev, CH.mv, m[3]), 2);
  seal(dev, CH.file, 1, new Uint8Array(9));
  assert.equal(open(dev, CH.mv, m[3]), 0);
  assert.equal(x.qx_out_len(), 0);
  for (const i of [0, 1, 2, 4]) assert.equal(open(dev, CH.mv, m[i]), 2, `late ${i}`);
  for (const i of [0, 1, 2, 4]) assert.equal(open(dev, CH.mv, m[i]), 0, `seen ${i}`);

  // A failed open leaves the output as it was.
  const before = out(x);
  assert.equal(codeOf(open(dev, CH.ctl, new Uint8Array(30))), 'replay');
  assert.deepEqual(out(x), before);
});

test('a dropped handle no longer seals', () => {
  const { x, dev, seal } = pair();
  x.qx_drop(dev);
  assert.equal(seal(dev, 0, 1, new Uint8Array(1)), 'order');
  assert.equal(codeOf(call(x, 'qh_records', new Uint8Array(63), 0)), 'malformed');
  assert.equal(codeOf(call(x, 'qh_records', KEYS, 2)), 'malformed');
});
