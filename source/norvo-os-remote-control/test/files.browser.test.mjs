// Large files on fresh connections against the test computer, in headless
// Chromium: each arrives whole and none stalls. The first file of a connection
// meets the carrier's young transport and goes slower than the later ones
// (seconds, not tens of them), so the bound is generous: it catches a stall,
// not a missed speed goal (the input benchmark prints the rates).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { computerRig } from '../../../testbed/computer/rig.mjs';

const PAGE = new URL('./input.page.mjs', import.meta.url);
const CONNECTIONS = 3;
const SIZE = 30_000_000;
const BOUND_MS = 30_000;

test('30 MB files on fresh connections arrive whole, the slowest well within a stall', { timeout: 400_000 }, async (t) => {
  const { computer, device: open } = await computerRig(t);
  const took = [];
  for (let c = 0; c < CONNECTIONS; c++) {
    const device = await open(PAGE);
    await device.call('setup', { args: { link: computer.link } });
    // the connection's first file, then a later one
    for (const seed of [2 * c + 1, 2 * c + 2]) {
      const mark = computer.mark();
      const began = Date.now();
      const sent = await device.call('drop', { name: `big-${seed}.bin`, size: SIZE, seed, clientX: 640, clientY: 400 });
      const done = await computer.next('files.done', { since: mark, timeout: 2 * BOUND_MS });
      took.push({ connection: c + 1, first: seed % 2 === 1, ms: Date.now() - began });
      assert.equal(done.id, sent.id);
      assert.deepEqual(done.files.map((f) => [f.size, f.sha256]), [[SIZE, sent.sha256]], `file ${seed} arrived whole`);
    }
    const s = await device.call('state');
    assert.deepEqual(s.words.filter((w) => !w.startsWith('Sent ')), [], 'every transfer was saved');
    await device.close();
  }
  const slowest = took.reduce((a, b) => (b.ms > a.ms ? b : a));
  t.diagnostic(`times: ${took.map((x) => `${x.connection}${x.first ? ' first' : ' later'} ${x.ms} ms`).join(', ')}`);
  assert.ok(slowest.ms < BOUND_MS, `a transfer stalled: ${JSON.stringify(slowest)}`);
});
