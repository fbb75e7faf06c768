// The in-page AV1 decoder's loading and its adapter, in node with a stand-in
// page: digests, the build choice, one object URL per page, and the adapter's
// counts, flushes, resets, pictures, errors and teardown over a fake worker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { wasmAv1, Unit, SIMD_TEST, BASELINE_TEST } from '../av1.js';

const enc = (s) => new TextEncoder().encode(s);
const FILES = {
  'av1/worker.js': enc('/* the worker */'),
  'av1/simd.wasm': Uint8Array.of(0, 97, 115, 109, 1),
  'av1/baseline.wasm': Uint8Array.of(0, 97, 115, 109, 2),
};
const digest = (bytes) => `sha384-${createHash('sha384').update(bytes).digest('base64')}`;
const SRI = Object.freeze({
  worker: digest(FILES['av1/worker.js']),
  simd: digest(FILES['av1/simd.wasm']),
  baseline: digest(FILES['av1/baseline.wasm']),
});
const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

class FakeWorker {
  constructor(url) {
    this.url = url;
    this.sent = [];
    this.terminated = false;
    FakeWorker.made.push(this);
  }
  postMessage(message, transfer = []) {
    this.sent.push({ message, transfer });
  }
  terminate() {
    this.terminated = true;
  }
  emit(message) {
    this.onmessage?.({ data: message });
  }
}

class FakeVideoFrame {
  constructor(data, init) {
    if (FakeVideoFrame.refuse) throw new TypeError(FakeVideoFrame.refuse);
    Object.assign(this, { data, init, timestamp: init.timestamp });
  }
}

// A stand-in page. engine: 'simd', 'baseline' or 'mvp' (validates neither test).
function page({ engine = 'simd', files = FILES, videoFrames = true, chunks = false, ...over } = {}) {
  FakeWorker.made = [];
  const fetched = [];
  const urls = [];
  const scope = {
    Worker: FakeWorker,
    WebAssembly: {
      validate: (bytes) => (same(bytes, SIMD_TEST) ? engine === 'simd' : same(bytes, BASELINE_TEST) ? engine !== 'mvp' : false),
    },
    async fetch(url) {
      fetched.push(url);
      const body = files[url];
      return body ? { ok: true, status: 200, arrayBuffer: async () => body.slice().buffer } : { ok: false, status: 404 };
    },
    crypto: globalThis.crypto,
    Blob,
    URL: { createObjectURL: (blob) => (urls.push(blob), `blob:av1/${urls.length}`) },
    DOMException,
    ...(videoFrames ? { VideoFrame: FakeVideoFrame } : {}),
    ...(chunks ? { EncodedVideoChunk: class {} } : {}),
    ...over,
  };
  return { scope, fetched, urls, workers: FakeWorker.made };
}

test('loading answers null without what it needs, on a changed or missing file, and the build the engine runs', async () => {
  const oneOff = SRI.worker.slice(0, -2) + (SRI.worker.at(-2) === 'A' ? 'B' : 'A') + SRI.worker.at(-1);
  const cases = [
    ['no workers', { Worker: undefined }, SRI, null, []],
    ['no module validation', { WebAssembly: {} }, SRI, null, []],
    ['no expected digests', {}, {}, null, []],
    ['an empty worker digest', {}, { ...SRI, worker: '' }, null, []],
    ['a null worker digest', {}, { ...SRI, worker: null }, null, []],
    ['no digest for the build', {}, { ...SRI, simd: null }, null, []],
    ['an engine without the baseline features', { engine: 'mvp' }, SRI, null, []],
    ['a worker digest one character off', {}, { ...SRI, worker: oneOff }, null, ['av1/worker.js', 'av1/simd.wasm']],
    ['a build that differs', { files: { ...FILES, 'av1/simd.wasm': Uint8Array.of(9) } }, SRI, null, ['av1/worker.js', 'av1/simd.wasm']],
    ['a missing build', { files: { 'av1/worker.js': FILES['av1/worker.js'] } }, SRI, null, ['av1/worker.js', 'av1/simd.wasm']],
    ['a failing fetch', { fetch: async () => Promise.reject(new TypeError('offline')) }, SRI, null, []],
    ['no Web Crypto digest', { crypto: {} }, SRI, null, ['av1/worker.js', 'av1/simd.wasm']],
    ['a SIMD engine', {}, SRI, 'simd', ['av1/worker.js', 'av1/simd.wasm']],
    ['a baseline engine', { engine: 'baseline' }, SRI, 'baseline', ['av1/worker.js', 'av1/baseline.wasm']],
  ];
  for (const [what, options, sri, variant, fetched] of cases) {
    const p = page(options);
    const api = await wasmAv1(p.scope, { sri });
    assert.equal(api?.variant ?? null, variant, what);
    assert.deepEqual(p.fetched.sort(), [...fetched].sort(), what);
    assert.equal(p.urls.length, variant ? 1 : 0, what);
  }
});

test('the interface: the page chunk class or Unit, a worker from the checked script, a base of its own', async () => {
  const withChunks = page({ chunks: true });
  assert.equal((await wasmAv1(withChunks.scope, { sri: SRI })).EncodedVideoChunk, withChunks.scope.EncodedVideoChunk);

  const p = page({ files: Object.fromEntries(Object.entries(FILES).map(([k, v]) => [`/x/${k.slice(4)}`, v])) });
  const api = await wasmAv1(p.scope, { base: '/x/', sri: SRI });
  assert.equal(api.EncodedVideoChunk, Unit);
  assert.deepEqual({ ...new Unit({ type: 'key', timestamp: 3, data: Uint8Array.of(1) }) }, { type: 'key', timestamp: 3, data: Uint8Array.of(1) });
  const [blob] = p.urls;
  assert.equal(blob.type, 'text/javascript');
  assert.deepEqual(new Uint8Array(await blob.arrayBuffer()), FILES['av1/worker.js']);
  new api.VideoDecoder({ output() {}, error() {} });
  assert.equal(p.workers[0].url, 'blob:av1/1');
});

test('one load and one object URL per page; a failed load is tried again', async () => {
  const p = page();
  const first = await wasmAv1(p.scope, { sri: SRI });
  const second = await wasmAv1(p.scope, { sri: SRI });
  assert.ok(first && second);
  assert.equal(p.urls.length, 1);
  assert.equal(p.fetched.length, 2);

  const files = { 'av1/worker.js': FILES['av1/worker.js'] };
  const q = page({ files });
  assert.equal(await wasmAv1(q.scope, { sri: SRI }), null);
  files['av1/simd.wasm'] = FILES['av1/simd.wasm'];
  assert.equal((await wasmAv1(q.scope, { sri: SRI }))?.variant, 'simd');
  assert.equal(q.urls.length, 1);
});

// A decoder over a fake worker, with what its callbacks got.
async function decoder(options) {
  const p = page(options);
  const api = await wasmAv1(p.scope, { sri: SRI });
  const got = { output: [], error: [] };
  const d = new api.VideoDecoder({ output: (x) => got.output.push(x), error: (e) => got.error.push(e) });
  const worker = p.workers.at(-1);
  return { d, worker, got, api, p, sent: () => worker.sent.map((s) => s.message) };
}

const bitmap = () => ({ closed: 0, close() {
  this.closed++;
} });
const isDom = (name, message) => (e) => e?.name === name && e.message === message;

test('construction sends "init" with a transferred copy of the checked build, fresh for each decoder', async () => {
  const { api, p, worker } = await decoder();
  new api.VideoDecoder({ output() {}, error() {} });
  const [a, b] = p.workers.map((w) => w.sent[0]);
  for (const s of [a, b]) {
    assert.equal(s.message.t, 'init');
    assert.deepEqual(new Uint8Array(s.message.wasm), FILES['av1/simd.wasm']);
    assert.deepEqual(s.transfer, [s.message.wasm]);
  }
  assert.notEqual(a.message.wasm, b.message.wasm);
  assert.equal(worker.url, p.workers[1].url);
});

test('configure, decode and their states', async () => {
  const { d, sent, worker } = await decoder();
  assert.equal(d.state, 'unconfigured');
  assert.throws(() => d.decode(new Unit({ type: 'key', timestamp: 0, data: Uint8Array.of(1) })), isDom('InvalidStateError', 'Not configured.'));
  await assert.rejects(d.flush(), isDom('InvalidStateError', 'Not configured.'));

  d.configure({ codec: 'av01.0.13M.08', codedWidth: 1920, codedHeight: 1080 });
  assert.equal(d.state, 'configured');
  d.configure({ codec: 'av01.0.13M.08' });
  assert.deepEqual(sent().slice(1, 3), [
    { t: 'configure', width: 1920, height: 1080, planes: true },
    { t: 'configure', width: 0, height: 0, planes: true },
  ]);

  // from a view at an offset of a larger buffer, and through a chunk's copy
  const backing = Uint8Array.of(9, 9, 1, 2, 3, 9);
  d.decode(new Unit({ type: 'key', timestamp: 40, data: backing.subarray(2, 5) }));
  const chunk = { type: 'delta', timestamp: 41, byteLength: 2, copyTo: (dest) => new Uint8Array(dest).set([7, 8]) };
  d.decode(chunk);
  const [u1, u2] = worker.sent.slice(3);
  assert.deepEqual([u1.message.t, u1.message.timestamp, [...new Uint8Array(u1.message.data)]], ['decode', 40, [1, 2, 3]]);
  assert.deepEqual([u2.message.timestamp, [...new Uint8Array(u2.message.data)]], [41, [7, 8]]);
  assert.deepEqual(u1.transfer, [u1.message.data]);
  assert.equal('type' in u1.message, false);
  assert.deepEqual([...backing], [9, 9, 1, 2, 3, 9]);

  const { d: noFrames, sent: sent2 } = await decoder({ videoFrames: false });
  noFrames.configure({ codedWidth: 640, codedHeight: 480 });
  assert.deepEqual(sent2()[1], { t: 'configure', width: 640, height: 480, planes: false });
});

test('flushes settle in order as the answers reach their counts', async () => {
  const { d, worker } = await decoder();
  d.configure({});
  await d.flush(); // nothing outstanding
  const order = [];
  d.decode(new Unit({ timestamp: 1, data: Uint8Array.of(1) }));
  const f1 = d.flush().then(() => order.push(1));
  d.decode(new Unit({ timestamp: 2, data: Uint8Array.of(2) }));
  d.decode(new Unit({ timestamp: 3, data: Uint8Array.of(3) }));
  const f2 = d.flush().then(() => order.push(2));
  const f3 = d.flush().then(() => order.push(3));
  worker.emit({ t: 'ready' });
  worker.emit({ t: 'done' });
  await f1;
  assert.deepEqual(order, [1]);
  worker.emit({ t: 'done' });
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(order, [1]);
  worker.emit({ t: 'done' });
  await Promise.all([f2, f3]);
  assert.deepEqual(order, [1, 2, 3]);
});

test('pictures of units from before a reset are dropped, those after its "done" delivered', async () => {
  const { d, worker, got, sent } = await decoder({ videoFrames: false });
  d.configure({});
  d.decode(new Unit({ timestamp: 1, data: Uint8Array.of(1) }));
  d.decode(new Unit({ timestamp: 2, data: Uint8Array.of(2) }));
  const waiting = d.flush();
  worker.emit({ t: 'frame', timestamp: 1, bitmap: bitmap() });
  worker.emit({ t: 'done' });
  d.reset();
  await assert.rejects(waiting, isDom('AbortError', 'Aborted.'));
  assert.equal(d.state, 'unconfigured');
  assert.deepEqual(sent().at(-1), { t: 'reset' });
  d.configure({});
  d.decode(new Unit({ timestamp: 3, data: Uint8Array.of(3) }));
  const late = bitmap();
  worker.emit({ t: 'frame', timestamp: 2, bitmap: late }); // unit 2, decoded before the reset
  worker.emit({ t: 'done' });
  worker.emit({ t: 'done' }); // the reset's
  const fresh = bitmap();
  worker.emit({ t: 'frame', timestamp: 3, bitmap: fresh });
  worker.emit({ t: 'done' });
  assert.deepEqual(got.output.map((b) => b.timestamp), [1, 3]);
  assert.equal(got.output[1], fresh);
  assert.equal(late.closed, 1);
  assert.equal(got.error.length, 0);
  await d.flush();
});

test('the planes form becomes an I420 video frame with the layout, crop and colour space', async () => {
  const { d, worker, got } = await decoder();
  d.configure({ codedWidth: 1920, codedHeight: 1080 });
  const planes = new ArrayBuffer(64);
  const layout = [{ offset: 0, stride: 1920 }, { offset: 2211840, stride: 960 }, { offset: 2764800, stride: 960 }];
  const color = { matrix: 'bt709', primaries: 'bt709', transfer: 'iec61966-2-1', fullRange: false };
  worker.emit({ t: 'frame', timestamp: 5, planes, width: 1920, height: 1082, visible: { width: 1920, height: 1080 }, layout, color });
  const [frame] = got.output;
  assert.ok(frame instanceof FakeVideoFrame);
  assert.equal(frame.data.buffer, planes);
  assert.deepEqual(frame.init, {
    format: 'I420', codedWidth: 1920, codedHeight: 1082, timestamp: 5, layout,
    visibleRect: { x: 0, y: 0, width: 1920, height: 1080 }, colorSpace: color, transfer: [planes],
  });
});

test('failures close the decoder once and call the error callback once', async () => {
  const long = 'x'.repeat(300);
  const cases = [
    ['a worker error message', (w) => w.emit({ t: 'error', message: 'The AV1 decoder: Error parsing OBU data' }),
      isDom('EncodingError', 'The AV1 decoder: Error parsing OBU data')],
    ['the worker error event', (w) => w.onerror({ preventDefault() {} }), isDom('OperationError', 'The AV1 worker failed.')],
    ['a picture that makes no video frame', (w) => {
      FakeVideoFrame.refuse = long;
      w.emit({ t: 'frame', timestamp: 1, planes: new ArrayBuffer(8), width: 2, height: 2, visible: { width: 2, height: 2 }, layout: [], color: {} });
      FakeVideoFrame.refuse = null;
    }, (e) => e.name === 'EncodingError' && e.message === `The AV1 picture: ${long}`.slice(0, 200)],
  ];
  for (const [what, fail, check] of cases) {
    const { d, worker, got } = await decoder();
    d.configure({});
    d.decode(new Unit({ timestamp: 1, data: Uint8Array.of(1) }));
    const waiting = d.flush();
    fail(worker);
    await assert.rejects(waiting, isDom('AbortError', 'Aborted.'), what);
    assert.equal(d.state, 'closed', what);
    assert.equal(worker.terminated, true, what);
    assert.equal(got.error.length, 1, what);
    assert.ok(check(got.error[0]), `${what}: ${got.error[0]?.name} ${got.error[0]?.message}`);
    // later messages are ignored; a late bitmap is closed
    const late = bitmap();
    worker.emit({ t: 'frame', timestamp: 2, bitmap: late });
    worker.emit({ t: 'error', message: 'again' });
    worker.emit({ t: 'done' });
    assert.equal(got.error.length, 1, what);
    assert.deepEqual([got.output.length, late.closed], [0, 1], what);
    assert.throws(() => d.configure({}), isDom('InvalidStateError', 'Closed.'), what);
    assert.throws(() => d.reset(), isDom('InvalidStateError', 'Closed.'), what);
  }
});

test('close ends the worker, aborts waiting flushes and takes nothing more', async () => {
  const { d, worker, got } = await decoder({ videoFrames: false });
  d.configure({});
  d.decode(new Unit({ timestamp: 1, data: Uint8Array.of(1) }));
  const waiting = [d.flush(), d.flush()];
  d.close();
  d.close();
  for (const w of waiting) await assert.rejects(w, isDom('AbortError', 'Aborted.'));
  assert.equal(worker.terminated, true);
  assert.equal(d.state, 'closed');
  const late = bitmap();
  worker.emit({ t: 'frame', timestamp: 1, bitmap: late });
  worker.emit({ t: 'done' });
  assert.deepEqual([got.output.length, got.error.length, late.closed], [0, 0, 1]);
  assert.throws(() => d.decode(new Unit({ timestamp: 2, data: Uint8Array.of(2) })), isDom('InvalidStateError', 'Not configured.'));
  await assert.rejects(d.flush(), isDom('InvalidStateError', 'Not configured.'));
});

test('the feature tests are modules of 31 and 79 bytes that this engine validates', () => {
  assert.deepEqual([SIMD_TEST.length, BASELINE_TEST.length], [31, 79]);
  assert.ok(WebAssembly.validate(SIMD_TEST) && WebAssembly.validate(BASELINE_TEST));
  assert.equal(WebAssembly.validate(SIMD_TEST.slice(0, 30)), false);
});
