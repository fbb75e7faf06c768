// The AV1 worker with each of the two builds, in node: streams made by
// ffmpeg decode to the same pictures as Debian's native dav1d tool, visible
// sizes, colour names, the RGBA form, and the answers to units it refuses.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { makeStreams, ivfFrames, nativeChecksums, planesChecksum, workerInNode, wasmBytes } from './av1-rig.mjs';
import { AV1_KEY_FRAME } from '../av1-sample.js';

const VARIANTS = ['simd', 'baseline'];

const STREAMS = [
  { name: 'small', width: 320, height: 240, frames: 12, key: 5 },
  { name: 'uneven', width: 642, height: 362, frames: 6 },
  { name: 'hd', width: 1920, height: 1080, frames: 3 },
  { name: 'tall', width: 320, height: 242, frames: 2 },
  { name: 'srgb', width: 64, height: 64, frames: 1, args: ['-color_primaries', 'bt709', '-color_trc', 'iec61966-2-1', '-colorspace', 'bt709'] },
  { name: 'sd', width: 64, height: 64, frames: 1, args: ['-color_primaries', 'smpte170m', '-color_trc', 'smpte170m', '-colorspace', 'smpte170m', '-color_range', 'pc'] },
  { name: 'pal', width: 64, height: 64, frames: 1, args: ['-color_primaries', 'bt470bg', '-color_trc', 'linear', '-colorspace', 'bt470bg'] },
  { name: 'wide', width: 64, height: 64, frames: 1, args: ['-color_primaries', 'bt2020', '-color_trc', 'bt709', '-colorspace', 'bt2020nc'] },
  { name: 'ten', width: 64, height: 64, frames: 1, pixFmt: 'yuv420p10le' },
];
const stream = (name) => STREAMS.find((s) => s.name === name);

let dir;
before(async () => {
  dir = await mkdtemp(path.join(os.tmpdir(), 'av1-decode-'));
  makeStreams(dir, STREAMS);
});
after(() => rm(dir, { recursive: true, force: true }));

const units = async (name) => ivfFrames(await readFile(path.join(dir, `${name}.ivf`)));

// A worker with one build, started and configured; decode() sends each unit
// and waits for every answer.
async function startWorker(variant, { width = 0, height = 0, planes = true, scope } = {}) {
  const w = workerInNode(scope);
  w.send({ t: 'init', wasm: new Uint8Array(wasmBytes(variant)).buffer });
  w.send({ t: 'configure', width, height, planes });
  await w.settled();
  assert.deepEqual(w.posts.map((p) => p.t), ['ready']);
  w.decode = async (list) => {
    for (const u of list) w.send({ t: 'decode', timestamp: u.timestamp, data: u.data.slice().buffer });
    await w.settled();
    return w.posts.filter((p) => p.t === 'frame');
  };
  w.answers = () => w.posts.filter((p) => p.t !== 'frame' && p.t !== 'ready');
  return w;
}

// A video frame made of the planes counts each plane as its offset plus its
// stride times its rows, the last row's padding included (WebCodecs' layout):
// the planes of which the bytes fall short.
const planesShort = (f) => f.layout
  .map(({ offset, stride }, i) => offset + stride * (i ? (f.height + 1) >> 1 : f.height))
  .flatMap((end, i) => (end > f.planes.byteLength ? [`plane ${i} ends at ${end}, the bytes at ${f.planes.byteLength}`] : []));

for (const variant of VARIANTS) {
  test(`the ${variant} build decodes every picture as the native dav1d tool does`, async () => {
    for (const s of STREAMS.filter((x) => ['small', 'uneven', 'hd'].includes(x.name))) {
      const list = await units(s.name);
      const w = await startWorker(variant, { width: s.width, height: s.height });
      const frames = await w.decode(list);
      assert.deepEqual(w.answers().map((p) => p.t), list.map(() => 'done'), s.name);
      assert.deepEqual(frames.map(planesChecksum), nativeChecksums(path.join(dir, `${s.name}.ivf`), s.width, s.height), s.name);
      assert.deepEqual(frames.map((f) => f.timestamp), list.map((u) => u.timestamp), s.name);
      for (const f of frames) {
        assert.deepEqual([f.width, f.height, f.visible.width, f.visible.height], [s.width, s.height, s.width, s.height], s.name);
        assert.ok(f.layout[1].offset >= f.layout[0].stride * f.height && f.layout[2].offset > f.layout[1].offset, s.name);
        assert.deepEqual(planesShort(f), [], `${s.name}: every plane's rows lie in the bytes`);
      }
    }
  });
}

test('the visible size is the smaller of the coded and the configured size', async () => {
  const list = await units('tall');
  for (const [width, height, visible] of [
    [320, 240, [320, 240]],
    [0, 0, [320, 242]],
    [640, 480, [320, 242]],
    [300, 0, [300, 242]],
  ]) {
    const frames = await (await startWorker('simd', { width, height })).decode(list);
    for (const f of frames) {
      assert.deepEqual([f.width, f.height], [320, 242]);
      assert.deepEqual([f.visible.width, f.visible.height], visible, `configured ${width}x${height}`);
    }
  }
});

test('colour codes reach the page as their WebCodecs names, or none', async () => {
  const cases = [
    ['small', { matrix: null, primaries: null, transfer: null, fullRange: false }],
    ['srgb', { matrix: 'bt709', primaries: 'bt709', transfer: 'iec61966-2-1', fullRange: false }],
    ['sd', { matrix: 'smpte170m', primaries: 'smpte170m', transfer: 'smpte170m', fullRange: true }],
    ['pal', { matrix: 'bt470bg', primaries: 'bt470bg', transfer: 'linear', fullRange: false }],
    ['wide', { matrix: 'bt2020-ncl', primaries: 'bt2020', transfer: 'bt709', fullRange: false }],
  ];
  for (const [name, color] of cases) {
    const [f] = await (await startWorker('simd')).decode((await units(name)).slice(0, 1));
    assert.deepEqual(f.color, color, name);
  }
});

// Stand-ins for the worker's image classes: a bitmap keeps its source and crop.
class FakeImageData {
  constructor(data, width, height) {
    Object.assign(this, { data, width, height });
  }
}
const bitmapScope = () => ({
  ImageData: FakeImageData,
  createImageBitmap: async (image, x, y, width, height) => ({ image, crop: [x, y, width, height], close() {} }),
});

// The reference conversion, in floating point, of one planes-form picture.
function referenceRgba(f, matrix, fullRange) {
  const [kr, kb] = { bt709: [0.2126, 0.0722], smpte170m: [0.299, 0.114], bt470bg: [0.299, 0.114] }[matrix] ?? [0.2126, 0.0722];
  const kg = 1 - kr - kb;
  const bytes = new Uint8Array(f.planes);
  const out = new Uint8ClampedArray(f.width * f.height * 4);
  const at = (i, x, y) => bytes[f.layout[i].offset + y * f.layout[i].stride + x];
  for (let y = 0; y < f.height; y++) {
    for (let x = 0; x < f.width; x++) {
      const l = fullRange ? at(0, x, y) : ((at(0, x, y) - 16) * 255) / 219;
      const cs = fullRange ? 1 : 255 / 224;
      const u = (at(1, x >> 1, y >> 1) - 128) * cs;
      const v = (at(2, x >> 1, y >> 1) - 128) * cs;
      const o = (y * f.width + x) * 4;
      out[o] = Math.round(l + 2 * (1 - kr) * v);
      out[o + 1] = Math.round(l - ((2 * kb * (1 - kb)) / kg) * u - ((2 * kr * (1 - kr)) / kg) * v);
      out[o + 2] = Math.round(l + 2 * (1 - kb) * u);
      out[o + 3] = 255;
    }
  }
  return out;
}

test('without video frames, each picture goes as a bitmap of its RGBA, cut to the visible size', async () => {
  for (const [name, matrix, fullRange, width, height] of [
    ['small', 'bt709', false, 320, 240],
    ['sd', 'smpte170m', true, 64, 64],
    ['tall', 'bt709', false, 320, 240],
  ]) {
    const list = (await units(name)).slice(0, 2);
    const planes = await (await startWorker('simd', { width, height })).decode(list);
    for (const variant of VARIANTS) {
      const w = await startWorker(variant, { width, height, planes: false, scope: bitmapScope() });
      const frames = await w.decode(list);
      assert.equal(frames.length, planes.length, name);
      frames.forEach((f, i) => {
        const p = planes[i];
        assert.equal(f.timestamp, p.timestamp);
        assert.deepEqual(f.bitmap.crop, [0, 0, p.visible.width, p.visible.height], name);
        assert.deepEqual([f.bitmap.image.width, f.bitmap.image.height], [p.width, p.height], name);
        const want = referenceRgba(p, matrix, fullRange);
        const got = f.bitmap.image.data;
        let worst = 0;
        for (let k = 0; k < want.length; k++) worst = Math.max(worst, Math.abs(got[k] - want[k]));
        assert.ok(worst <= 2, `${name} ${variant}: RGBA off by ${worst}`);
      });
    }
  }
});

// A still-picture sequence header and a frame header for a picture of any
// size, with no tile data: enough for the decoder to learn the frame's size.
function stillHeaders(width, height) {
  const bits = [];
  const put = (value, n) => {
    for (let i = n - 1; i >= 0; i--) bits.push((value >>> i) & 1);
  };
  const obu = (type) => {
    put(1, 1); // trailing bits
    while (bits.length % 8) bits.push(0);
    const payload = [];
    for (let i = 0; i < bits.length; i += 8) payload.push(parseInt(bits.slice(i, i + 8).join(''), 2));
    bits.length = 0;
    return [(type << 3) | 2, payload.length, ...payload];
  };
  const wBits = Math.max(1, Math.ceil(Math.log2(width)));
  const hBits = Math.max(1, Math.ceil(Math.log2(height)));
  put(0, 3), put(1, 1), put(1, 1), put(31, 5); // profile 0, still, reduced header, level
  put(wBits - 1, 4), put(hBits - 1, 4), put(width - 1, wBits), put(height - 1, hBits);
  put(0, 3); // 64x64 superblocks, no filter intra, no intra edge filter
  put(0, 3); // no superres, cdef, restoration
  put(0, 4), put(0, 2), put(0, 1); // 8-bit colour, no description, limited range; chroma position; one uv delta
  put(0, 1); // no film grain
  const seq = obu(1);
  put(0, 1), put(0, 1), put(0, 1); // cdf updates on, no screen content tools, render size = frame size
  // uniform tiles at their fewest
  const sbw = Math.ceil(width / 64);
  const sbh = Math.ceil(height / 64);
  const log2 = (blk, target) => {
    let k = 0;
    while (blk << k < target) k++;
    return k;
  };
  const minCols = log2(64, sbw);
  const maxCols = log2(1, Math.min(sbw, 64));
  const minTiles = Math.max(log2(2304, sbw * sbh), minCols);
  put(1, 1);
  if (minCols < maxCols) put(0, 1);
  const minRows = Math.max(minTiles - minCols, 0);
  const maxRows = log2(1, Math.min(sbh, 64));
  if (minRows < maxRows) put(0, 1);
  if (minCols || minRows) put(0, minCols + minRows), put(0, 2);
  put(0, 8), put(0, 3), put(0, 1); // lossless: base q 0, no dc/ac deltas, no matrices
  put(0, 1); // no segmentation
  put(0, 1); // full transform set
  const header = obu(3);
  return Uint8Array.from([0x12, 0x00, ...seq, ...header]);
}

test('a frame larger than 8192x4352 pixels is refused with the decoder words, before anything is allocated', async () => {
  for (const variant of VARIANTS) {
    const w = await startWorker(variant);
    const fits = await w.decode([{ timestamp: 1, data: stillHeaders(8192, 4352) }]);
    assert.deepEqual([fits.length, w.answers().map((p) => p.t)], [0, ['done']], 'a frame at the limit is taken');
    await w.decode([{ timestamp: 2, data: stillHeaders(8200, 4400) }]);
    const last = w.answers().at(-1);
    assert.equal(last.t, 'error');
    assert.match(last.message, /^The AV1 decoder: Frame size 8200x4400 exceeds limit 35651584$/);
  }
});

test('refused units answer "error" with the text and no "done"; the worker goes on', async () => {
  const [key] = await units('small');
  const w = await startWorker('simd');
  const cases = [
    ['a 10-bit stream', (await units('ten'))[0].data, /^The AV1 decoder: .+/],
    ['a broken OBU header', Uint8Array.of(0x12, 0x00, 0x0a, 0x7f, 0xff, 0xff), /^The AV1 decoder: .+/],
  ];
  for (const [what, data, message] of cases) {
    const before = w.answers().length;
    await w.decode([{ timestamp: 7, data }]);
    const answers = w.answers().slice(before);
    assert.equal(answers.length, 1, what);
    assert.equal(answers[0].t, 'error', what);
    assert.match(answers[0].message, message, what);
    assert.ok(answers[0].message.length <= 200, what);
  }
  w.send({ t: 'reset' });
  const frames = await w.decode([key]);
  assert.equal(frames.length, 1, 'a key frame after a reset decodes');
  assert.equal(w.answers().at(-1).t, 'done');
});

test('reset drops what the decoder holds and answers "done"; an empty unit gives no picture', async () => {
  const list = await units('small');
  const w = await startWorker('baseline', { width: 320, height: 240 });
  await w.decode(list.slice(0, 3));
  w.send({ t: 'reset' });
  await w.settled();
  assert.equal(w.answers().at(-1).t, 'done');
  const frames = await w.decode([{ timestamp: 99, data: new Uint8Array(0) }]);
  assert.equal(frames.length, 3, 'no picture for an empty unit');
  assert.equal(w.answers().at(-1).t, 'done');
  // the stream's next key frame (every fifth unit) decodes as the native tool's
  const after = await w.decode(list.slice(5, 7));
  assert.deepEqual(after.slice(3).map(planesChecksum), nativeChecksums(path.join(dir, 'small.ivf'), 320, 240).slice(5, 7));
});

test('a unit before "init" answers "error"', async () => {
  const w = workerInNode();
  w.send({ t: 'decode', timestamp: 0, data: new ArrayBuffer(4) });
  await w.settled();
  assert.deepEqual(w.posts, [{ t: 'error', message: 'The AV1 decoder is not started.' }]);
});

test('the recorded key frame is one 1920x1080 unit of the computer\'s form, decoded as the native tool does', async () => {
  assert.deepEqual([AV1_KEY_FRAME.width, AV1_KEY_FRAME.height], [1920, 1080]);
  assert.ok(Object.isFrozen(AV1_KEY_FRAME));
  assert.match(AV1_KEY_FRAME.data, /^[A-Za-z0-9+/=\n]+$/);
  const data = new Uint8Array(Buffer.from(AV1_KEY_FRAME.data.replace(/\s+/g, ''), 'base64'));
  // a temporal delimiter, a sequence header, then the frame (its header and tile group)
  const types = [];
  for (let i = 0; i < data.length; ) {
    const header = data[i++];
    let size = 0;
    for (let shift = 0; ; shift += 7) {
      const b = data[i++];
      size += (b & 0x7f) * 2 ** shift;
      if (!(b & 0x80)) break;
    }
    types.push((header >> 3) & 0x0f);
    i += size;
  }
  assert.deepEqual(types, [2, 1, 6]);
  const file = path.join(dir, 'sample.obu');
  await writeFile(file, data);
  const native = nativeChecksums(file, 1920, 1080);
  for (const variant of VARIANTS) {
    const w = await startWorker(variant, { width: 1920, height: 1080 });
    const frames = await w.decode([0, 1].map((timestamp) => ({ timestamp, data })));
    assert.deepEqual(frames.map(planesChecksum), [native[0], native[0]], variant);
  }
});
