// Runs inside Chromium on a page under the built page's content security
// policy, with the built av1 module and the digests its build wrote: the
// decoder's worker starts from its blob, decodes the test computer's AV1
// stream (encoded by WebCodecs as the computer does) in both picture forms and
// with both builds, and a build changed by one byte is refused by its digest.
import { assert } from '../../../testbed/page-assert.mjs';
import { Desktop } from '../../../testbed/computer/desktop.js';
import { VideoStream, chooseCodec } from '../../../testbed/computer/media.js';

const refused = [];
addEventListener('securitypolicyviolation', (e) => refused.push(`${e.violatedDirective}: ${e.blockedURI}`));

// The built module, its files and its digests, from the built page at `dist`.
async function built(dist) {
  const [{ wasmAv1, SIMD_TEST }, { AV1_SRI }] = await Promise.all([import(`${dist}av1.js`), import(`${dist}version.js`)]);
  assert.ok(AV1_SRI.worker && AV1_SRI.simd && AV1_SRI.baseline, 'the build wrote the decoder files digests');
  return { wasmAv1, SIMD_TEST, sri: AV1_SRI, base: `${dist}av1/` };
}

const SIZE = [1280, 720];
// A width the decoder pads its rows past (a stride of 1088 for 1000 pixels, of
// 512 for 500 chroma samples): the worker packs the rows without it.
const PADDED = [1000, 562];

// The page's own classes, with the engine's SIMD test refused where asked:
// the baseline build's page.
function pageScope(SIMD_TEST, { simd = true, videoFrames = true } = {}) {
  const scope = {
    Worker,
    Blob,
    URL,
    DOMException,
    crypto,
    fetch: (...a) => fetch(...a),
    createImageBitmap: (...a) => createImageBitmap(...a),
    EncodedVideoChunk,
    WebAssembly: { validate: (bytes) => (!simd && bytes.length === SIMD_TEST.length ? false : WebAssembly.validate(bytes)) },
  };
  if (videoFrames) scope.VideoFrame = VideoFrame;
  return scope;
}

// The test computer's stream: its desktop encoded to AV1 by its own encoder.
async function computerUnits(count, [WIDTH, HEIGHT] = SIZE) {
  const desktop = new Desktop(new OffscreenCanvas(WIDTH, HEIGHT));
  const codec = await chooseCodec(['av1'], { width: WIDTH, height: HEIGHT, kbps: 4000, fps: 30 });
  assert.equal(codec?.name, 'av1', 'the computer encodes AV1 here');
  const units = [];
  await new Promise((resolve, reject) => {
    const stream = new VideoStream({
      desktop, codec, width: WIDTH, height: HEIGHT, fps: 30,
      onUnit: (u) => {
        units.push(u);
        if (units.length === count) {
          stream.stop();
          resolve();
        }
      },
      onError: reject,
    });
    stream.start();
  });
  assert.ok(units[0].key && units.slice(1).every((u) => !u.key), 'a key frame, then deltas');
  return units;
}

const within = (promise, ms, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms))]);

// Decodes the units and answers each picture's size, timestamp and two
// sampled colours (the task bar's corner and the desktop's top right).
async function decodeAll(api, units, [WIDTH, HEIGHT] = SIZE) {
  const seen = [];
  let failure = null;
  const canvas = new OffscreenCanvas(WIDTH, HEIGHT);
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const pixel = (x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data.subarray(0, 3));
  const decoder = new api.VideoDecoder({
    output(picture) {
      try {
        const width = picture.displayWidth ?? picture.width;
        const height = picture.displayHeight ?? picture.height;
        ctx.drawImage(picture, 0, 0);
        seen.push({ kind: picture.constructor.name, width, height, timestamp: picture.timestamp, bar: pixel(4, HEIGHT - 4), desk: pixel(WIDTH - 4, 4) });
      } finally {
        picture.close();
      }
    },
    error(e) {
      failure = e;
    },
  });
  decoder.configure({ codec: 'av01.0.13M.08', codedWidth: WIDTH, codedHeight: HEIGHT });
  for (const u of units) decoder.decode(new api.EncodedVideoChunk({ type: u.key ? 'key' : 'delta', timestamp: u.captureUs, data: u.bytes }));
  try {
    await within(decoder.flush(), 15000, 'flush');
  } catch (e) {
    throw new Error(`decoding failed: ${failure?.message ?? e.message}`);
  }
  decoder.close();
  assert.equal(failure, null);
  return seen;
}

const near = (got, want, what) => assert.ok(got.every((v, i) => Math.abs(v - want[i]) <= 12), `${what}: ${got} is not near ${want}`);

function checkPictures(seen, units, kind, [WIDTH, HEIGHT] = SIZE) {
  assert.equal(seen.length, units.length, 'a picture for every unit');
  seen.forEach((p, i) => {
    assert.equal(p.kind, kind);
    assert.equal(p.timestamp, units[i].captureUs);
    assert.equal(`${p.width}x${p.height}`, `${WIDTH}x${HEIGHT}`);
    near(p.bar, [0x10, 0x18, 0x20], `unit ${i}'s task bar`);
    near(p.desk, [0x1d, 0x3b, 0x53], `unit ${i}'s desktop`);
  });
}

const noRefusals = () => assert.deepEqual(refused, [], 'nothing refused by the policy');

export async function theSimdBuildDecodesTheComputersStreamInBothForms({ args }) {
  const { wasmAv1, SIMD_TEST, sri, base } = await built(args.dist);
  const units = await computerUnits(12);
  const api = await wasmAv1(globalThis, { base, sri });
  assert.ok(api, 'the decoder loads');
  assert.equal(api.variant, 'simd');
  assert.equal(api.EncodedVideoChunk, EncodedVideoChunk);
  checkPictures(await decodeAll(api, units), units, 'VideoFrame');
  const bitmaps = await wasmAv1(pageScope(SIMD_TEST, { videoFrames: false }), { base, sri });
  checkPictures(await decodeAll(bitmaps, units), units, 'ImageBitmap');
  // The video frame takes the worker's bytes as they are (they move, no copy).
  const moves = [];
  const MovingFrame = class VideoFrame extends globalThis.VideoFrame {
    constructor(data, init) {
      super(data, init);
      moves.push((init?.transfer ?? []).length > 0 && init.transfer.every((b) => b.byteLength === 0));
    }
  };
  const moving = await wasmAv1({ ...pageScope(SIMD_TEST), VideoFrame: MovingFrame }, { base, sri });
  const padded = await computerUnits(4, PADDED);
  checkPictures(await decodeAll(moving, padded, PADDED), padded, 'VideoFrame', PADDED);
  assert.deepEqual(moves, padded.map(() => true), 'every picture\'s planes moved into its video frame');
  noRefusals();
}

export async function theBaselineBuildDecodesWhereSimdIsMissing({ args }) {
  const { wasmAv1, SIMD_TEST, sri, base } = await built(args.dist);
  const units = await computerUnits(6);
  const api = await wasmAv1(pageScope(SIMD_TEST, { simd: false }), { base, sri });
  assert.equal(api?.variant, 'baseline');
  checkPictures(await decodeAll(api, units), units, 'VideoFrame');
  noRefusals();
}

export async function aBuildChangedByOneByteIsRefused({ args }) {
  const { wasmAv1, SIMD_TEST, sri, base } = await built(args.dist);
  assert.equal(await wasmAv1(globalThis, { base: args.tampered, sri }), null, 'the changed simd build');
  // the same folder's unchanged baseline build and worker load: the refusal is the digest's
  assert.equal((await wasmAv1(pageScope(SIMD_TEST, { simd: false }), { base: args.tampered, sri }))?.variant, 'baseline');
  assert.equal(await wasmAv1(globalThis, { base, sri: { ...sri, worker: sri.simd } }), null, 'a worker of another digest');
  assert.equal(await wasmAv1(globalThis, { base, sri: { ...sri, worker: null } }), null, 'no worker digest');
  noRefusals();
}
