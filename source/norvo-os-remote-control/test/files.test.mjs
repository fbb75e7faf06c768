// Sending files: the announcement, the chunk ranges, the ids, flow control on
// the file channel, the failure paths and the words for the computer's answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CHUNK, HIGH_WATER, beginMessage, dropTarget, chunkRanges, idSource, sendFiles, answerWords, fileName, beginRuns } from '../files.js';
import { loadTestCore, FakeConnection } from './input-dom.mjs';
import { parseFileChunk } from '../../../testbed/computer/payloads.js';

const core = await loadTestCore();

test('chunk ranges, names and the announcement', () => {
  assert.deepEqual(chunkRanges(0), []);
  assert.deepEqual(chunkRanges(16347), [[0, 16347]]);
  assert.deepEqual(chunkRanges(16348), [[0, 16347], [16347, 16348]]);
  assert.deepEqual(chunkRanges(10, 4), [[0, 4], [4, 8], [8, 10]]);
  const rows = [
    ['', 'file'],
    [undefined, 'file'],
    ['report.pdf', 'report.pdf'],
    ['a'.repeat(300), 'a'.repeat(255)],
    // a name whose 255th unit opens a surrogate pair is cut before the pair
    ['a'.repeat(254) + '😀b', 'a'.repeat(254)],
    ['a'.repeat(253) + '😀b', 'a'.repeat(253) + '😀'],
  ];
  for (const [name, want] of rows) assert.equal(fileName(name), want, String(name).slice(0, 20));
  const files = [{ name: 'a.txt', size: 3 }, { name: '', size: 0 }];
  assert.deepEqual(beginMessage({ id: 7, files, firstFileId: 4294967295, target: 'pointer', point: { x: 10, y: 20 } }), {
    t: 'files.begin',
    id: 7,
    files: [{ file: 4294967295, name: 'a.txt', size: 3 }, { file: 0, name: 'file', size: 0 }],
    target: 'pointer',
    x: 10,
    y: 20,
  });
  const other = beginMessage({ id: 1, files, firstFileId: 1, target: 'desktop', point: null });
  assert.deepEqual([other.target, other.x, other.y], ['downloads', 0, 0]);
});

test('where a drop goes', () => {
  const rect = { left: 107, top: 0, width: 1067, height: 800 };
  assert.deepEqual(dropTarget(rect, 107 + 1067 / 2, 400), { target: 'pointer', point: { x: 32768, y: 32768 } });
  assert.deepEqual(dropTarget(rect, 50, 400), { target: 'downloads', point: null }, 'the bar beside the picture');
});

test('ids: transfers from 1, file ids in runs, both wrapping as u32', () => {
  const ids = idSource();
  assert.deepEqual([ids.transfer(), ids.files(2)], [1, 1]);
  assert.deepEqual([ids.transfer(), ids.files(3)], [2, 3]);
  assert.equal(ids.files(1), 6);
  const wrap = idSource();
  for (let i = 1; i < 5; i++) wrap.transfer();
  assert.equal(wrap.transfer(), 5);
});

const blob = (bytes, name) => {
  const b = new Blob([bytes]);
  Object.defineProperty(b, 'name', { value: name });
  return b;
};
const pattern = (n) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + 7) & 0xff);

// A connection whose file channel fills by each record and drains by half at each wait.
function flowing() {
  const conn = new FakeConnection();
  let most = 0;
  let waits = 0;
  const fileChunk = conn.fileChunk.bind(conn);
  conn.fileChunk = (payload) => {
    const ok = fileChunk(payload);
    conn.fileBuffered += payload.length + 25;
    most = Math.max(most, conn.fileBuffered);
    return ok;
  };
  const waitDrain = async () => {
    waits++;
    conn.fileBuffered = Math.floor(conn.fileBuffered / 2);
  };
  return { conn, waitDrain, stats: () => ({ most, waits }) };
}

test('a transfer: its announcement, every chunk in order, and flow control under the high water', async () => {
  const { conn, waitDrain, stats } = flowing();
  const big = pattern(6 * 1024 * 1024 + 5);
  const ids = idSource();
  ids.transfer();
  ids.files(2);
  const id = await sendFiles({
    conn, core, ids, waitDrain, target: 'pointer', point: { x: 5, y: 6 },
    files: [blob(big, 'big.bin'), blob(new Uint8Array(0), 'empty'), blob(pattern(16348), 'two')],
  });
  assert.equal(id, 2);
  assert.deepEqual(conn.controls, [{
    t: 'files.begin', id: 2, target: 'pointer', x: 5, y: 6,
    files: [{ file: 3, name: 'big.bin', size: big.length }, { file: 4, name: 'empty', size: 0 }, { file: 5, name: 'two', size: 16348 }],
  }]);
  const chunks = conn.chunks.map(parseFileChunk);
  const of = (fileId) => chunks.filter((c) => c.fileId === fileId);
  assert.equal(of(4).length, 0, 'an empty file sends no chunk');
  assert.deepEqual(of(5).map((c) => [c.offset, c.bytes.length]), [[0, 16347], [16347, 1]]);
  const joined = Buffer.concat(of(3).map((c) => c.bytes));
  assert.ok(joined.equals(Buffer.from(big)), 'the big file arrives whole and in order');
  assert.deepEqual(chunks.map((c) => c.fileId), [...of(3).map(() => 3), 5, 5], 'files one after the other');
  const { most, waits } = stats();
  assert.ok(waits > 0, 'the sender waited for the channel');
  assert.ok(most <= HIGH_WATER, `never above the high water: ${most}`);
  assert.ok(most > HIGH_WATER - 2 * CHUNK, 'yet the channel is kept full');
});

test('a transfer fails "lost" when the connection ends or refuses a record', async () => {
  const ids = idSource();
  const refused = new FakeConnection();
  refused.refuse = true;
  await assert.rejects(sendFiles({ conn: refused, core, ids, files: [blob(pattern(10), 'a')], target: 'downloads', waitDrain: async () => {} }), { code: 'lost' });
  assert.equal(refused.chunks.length, 0);

  const { conn } = flowing();
  let waited = 0;
  const ending = sendFiles({
    conn, core, ids, target: 'downloads', files: [blob(pattern(5 * 1024 * 1024), 'a')],
    waitDrain: async () => {
      waited++;
      conn.open = false; // the session ended while the channel was full
    },
  });
  await assert.rejects(ending, { code: 'lost' });
  assert.equal(waited, 1);
  assert.ok(conn.chunks.length > 0, 'the chunks already sent stay sent');

  const unreadable = { name: 'x', size: 4, slice: () => ({ arrayBuffer: () => Promise.reject(new Error('NotReadableError')) }) };
  await assert.rejects(sendFiles({ conn: new FakeConnection(), core, ids, files: [unreadable], target: 'downloads', waitDrain: async () => {} }), /NotReadableError/);
});

test('so many files that one announcement would not fit go as several transfers', async () => {
  const files = Array.from({ length: 400 }, (_, i) => blob(pattern(1), `${'n'.repeat(200)}-${i}`));
  const runs = beginRuns(files, { target: 'downloads' });
  assert.ok(runs.length > 1);
  assert.equal(runs.flat().length, 400);
  const conn = new FakeConnection();
  const ids = idSource();
  const first = await sendFiles({ conn, core, ids, files, target: 'downloads', waitDrain: async () => {} });
  assert.equal(first, 1);
  assert.equal(conn.controls.length, runs.length);
  for (const m of conn.controls) assert.ok(new TextEncoder().encode(JSON.stringify(m)).length <= 16359);
  assert.deepEqual(conn.controls.map((m) => m.id), runs.map((_, i) => i + 1));
  assert.deepEqual(conn.controls.flatMap((m) => m.files.map((f) => f.file)), files.map((_, i) => i + 1));
  assert.equal(conn.chunks.length, 400);
  assert.equal(await sendFiles({ conn, core, ids, files: [], target: 'downloads', waitDrain: async () => {} }), null);
});

test("the words for the computer's answers", () => {
  const rows = [
    [{ t: 'files.done', dropped: 'explorer', saved: ['C:\\Users\\me\\Downloads\\report.pdf'] }, false, 'Sent report.pdf: dropped in the Explorer.'],
    [{ t: 'files.done', saved: ['/home/me/a.txt', '/home/me/b.txt'] }, false, "Sent 2 files to the computer's Downloads."],
    [{ t: 'files.done', dropped: '', saved: ['/x/', ''] }, false, "Sent to the computer's Downloads."],
    [{ t: 'files.done', dropped: 'sky', saved: 'nope' }, false, 'Sent: dropped in sky.'],
    [{ t: 'files.failed', why: 'disk full' }, true, "Saved in the computer's Downloads, not dropped: disk full"],
    [{ t: 'files.failed', why: 'disk full' }, false, 'The files could not be sent: disk full'],
    [{ t: 'files.failed' }, false, 'The files could not be sent.'],
    [{ t: 'notice', code: 'files', text: 'Chat is closed' }, false, "Saved in the computer's Downloads, not dropped: Chat is closed"],
    [{ t: 'files.landed', target: 'vm-desktop' }, false, "Landed in the VM's desktop."],
    [{ t: 'files.landed', target: 'held' }, false, 'Landed in the VM (held until it is ready).'],
    [{ t: 'files.landed', target: 'constructor' }, false, 'Landed in constructor.'],
    [{ t: 'files.progress' }, false, null],
  ];
  for (const [m, saved, words] of rows) assert.equal(answerWords(m, saved), words, JSON.stringify(m));
});
