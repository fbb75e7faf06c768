// The test computer's readers of what a device sends, against payloads built
// by the page's own core, and its shard cutting against the page's reassembler.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { loadCore } from '../../source/norvo-os-remote-control/core/core.js';
import { loadHostCore } from './host-core.js';
import { parseInput, parseMove, parseFileChunk, typedBy, Transfer, PayloadError } from './payloads.js';

const core = await loadCore(readFileSync(new URL('../../source/norvo-os-remote-control/core/corvane.wasm', import.meta.url)));
const host = await loadHostCore(readFileSync(new URL('../../build/wasm/corvane_host.wasm', import.meta.url)));
const bytes = (...b) => new Uint8Array(b);

test('input batches read back event for event', () => {
  const batch = core.input();
  batch.move(1, 65535);
  batch.button(3, true, 10, 20);
  batch.wheel(-120, 240);
  batch.key(0xff0d, false, 'Enter');
  batch.key(0x61, true, '');
  batch.text('héllo ✓');
  assert.deepEqual(parseInput(batch.finish()), [
    { type: 'move', x: 1, y: 65535 },
    { type: 'button', button: 3, pressed: true, x: 10, y: 20 },
    { type: 'wheel', dx: -120, dy: 240 },
    { type: 'key', keysym: 0xff0d, pressed: false, code: 'Enter' },
    { type: 'key', keysym: 0x61, pressed: true, code: '' },
    { type: 'text', text: 'héllo ✓' },
  ]);
});

test('input batches that do not hold their layout are refused', () => {
  // [label, payload]
  const cases = [
    ['empty', bytes()],
    ['no events', bytes(0, 0)],
    ['a move cut short', bytes(0, 1, 1, 0, 1, 0)],
    ['an unknown event type', bytes(0, 1, 9, 0, 0, 0, 0)],
    ['bytes after the last event', bytes(0, 1, 1, 0, 1, 0, 2, 7)],
    ['fewer events than counted', bytes(0, 2, 1, 0, 1, 0, 2)],
    ['an empty text', bytes(0, 1, 5, 0, 0)],
    ['a text that is not UTF-8', bytes(0, 1, 5, 0, 1, 0xff)],
    ['a key code over 32 bytes', bytes(0, 1, 4, 0, 0, 0, 0x61, 1, 33, ...new Array(33).fill(0x61))],
  ];
  for (const [label, payload] of cases) {
    assert.throws(() => parseInput(payload), (e) => e instanceof PayloadError || e instanceof TypeError, label);
  }
});

test('moves and file chunks read back; wrong sizes are refused', () => {
  assert.deepEqual(parseMove(core.move(-5, 300)), { x: 65535, y: 300 });
  assert.throws(() => parseMove(bytes(1, 2, 3)), PayloadError);
  const chunk = parseFileChunk(core.fileChunk(7, 2 ** 53 - 1, bytes(1, 2, 3)));
  assert.deepEqual([chunk.fileId, chunk.offset, [...chunk.bytes]], [7, 2 ** 53 - 1, [1, 2, 3]]);
  assert.deepEqual(parseFileChunk(core.fileChunk(1, 0, bytes())).bytes.length, 0);
  assert.throws(() => parseFileChunk(bytes(0, 0, 0, 1)), PayloadError);
  assert.throws(() => parseFileChunk(bytes(0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff)), PayloadError);
});

test('the characters that key presses type', () => {
  // [keysym, typed]
  const cases = [
    [0x61, 'a'],
    [0x20, ' '],
    [0xe9, 'é'],
    [0x010020ac, '€'],
    [0xff0d, '\n'],
    [0xffe1, ''],
    [0x7f, ''],
  ];
  for (const [keysym, typed] of cases) assert.equal(typedBy(keysym), typed, keysym.toString(16));
});

test('a transfer completes only with every byte, in order, of every announced file', () => {
  const files = [
    { file: 1, name: 'a', size: 5 },
    { file: 2, name: 'empty', size: 0 },
  ];
  const t = new Transfer({ id: 1, files, target: 'pointer' });
  assert.equal(t.add({ fileId: 1, offset: 0, bytes: bytes(1, 2) }), null);
  assert.deepEqual(t.add({ fileId: 1, offset: 2, bytes: bytes(3, 4, 5) }), { done: true });
  assert.deepEqual(t.contents().map((f) => [f.name, [...f.bytes]]), [['a', [1, 2, 3, 4, 5]], ['empty', []]]);
  assert.ok(new Transfer({ id: 2, files: [files[1]], target: 'elsewhere' }).complete(), 'only empty files: whole at once');
  assert.equal(new Transfer({ id: 2, files: [], target: 'elsewhere' }).target, 'downloads');

  // [label, chunk]
  const faults = [
    ['a gap', { fileId: 1, offset: 1, bytes: bytes(1) }],
    ['longer than announced', { fileId: 1, offset: 0, bytes: new Uint8Array(6) }],
    ['a file of another transfer', { fileId: 3, offset: 0, bytes: bytes(1) }],
  ];
  for (const [label, chunk] of faults) {
    const fresh = new Transfer({ id: 3, files, target: 'downloads' });
    assert.ok(fresh.add(chunk)?.failed, label);
  }
});

test("the computer's shards rebuild through the page's reassembler", () => {
  const unit = new Uint8Array(5000).map((_, i) => (i * 13) & 255);
  // [label, cut options, shard indexes never sent, expected shard count]
  const cases = [
    ['plain', { shardBytes: 1200, repair: false }, [], 5],
    ['repair-coded, all data', { shardBytes: 1200, repair: true, recovery: 2 }, [5, 6], 7],
    ['repair-coded, two data shards rebuilt', { shardBytes: 1200, repair: true, recovery: 2 }, [1, 3], 7],
  ];
  for (const [label, options, lost, count] of cases) {
    const shards = host.shards(unit, { id: 9, key: true, captureUs: 123456, ...options });
    assert.equal(shards.length, count, label);
    const r = core.reassembler({ repair: false });
    let au = null;
    shards.forEach((s, i) => {
      if (!lost.includes(i)) au ??= r.push(s, 0);
    });
    assert.ok(au, label);
    assert.deepEqual([au.auId, au.key, au.timestampUs], [9, true, 123456], label);
    assert.deepEqual(au.data, unit, label);
    r.free();
  }
  assert.throws(() => host.shards(unit, { id: 1, key: true, captureUs: 0.5, shardBytes: 1200 }), { code: 'malformed' });
});
