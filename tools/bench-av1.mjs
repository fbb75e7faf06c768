// The AV1 decoder's speed: 720p and 1080p streams made by Debian's ffmpeg,
// decoded in the page's worker by the SIMD and the baseline build (headless
// Chromium, the planes form the page uses), and by the native dav1d tool on one
// thread in the same run. Prints frames per second and the ratio to native;
// nothing is asserted.
//
//   node tools/bench-av1.mjs [frames]
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../testbed/browser.mjs';
import { startStaticServer } from '../testbed/static-server.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const AV1 = path.join(ROOT, 'source', 'norvo-os-remote-control', 'av1');
const FRAMES = Number(process.argv[2]) || 240;
// The sizes and rates the page asks for, at the high tier's bit rates.
const STREAMS = [
  { name: '720p', width: 1280, height: 720, fps: 30, kbps: 4000 },
  { name: '1080p', width: 1920, height: 1080, fps: 60, kbps: 8000 },
];
const RUNS = 3;

const sri = async (file) => `sha384-${createHash('sha384').update(await readFile(file)).digest('base64')}`;

function encode(dir, s) {
  const file = path.join(dir, `${s.name}.ivf`);
  execFileSync('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi',
    '-i', `testsrc2=size=${s.width}x${s.height}:rate=${s.fps}:duration=${((FRAMES + 1) / s.fps).toFixed(3)}`,
    '-frames:v', String(FRAMES), '-pix_fmt', 'yuv420p', '-c:v', 'libaom-av1', '-usage', 'realtime', '-cpu-used', '8',
    '-g', String(s.fps * 2), '-b:v', `${s.kbps}k`, file]);
  return file;
}

// The best of a few runs of the native tool on one thread, one picture in flight.
function nativeFps(file) {
  let best = Infinity;
  for (let i = 0; i < RUNS; i++) {
    const t0 = process.hrtime.bigint();
    execFileSync('dav1d', ['-q', '--threads', '1', '--framedelay', '1', '-i', file, '-o', '/dev/null', '--muxer', 'null']);
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return (FRAMES * 1000) / best;
}

// In the page: every unit through the decoder interface, timed from the first
// decode to the flush; the best of a few runs, each with a fresh decoder.
async function workerFps({ moduleUrl, base, sri, file, simd, runs }) {
  const { wasmAv1, SIMD_TEST } = await import(moduleUrl);
  const scope = {
    Worker, Blob, URL, DOMException, crypto, EncodedVideoChunk, VideoFrame,
    fetch: (...a) => fetch(...a),
    WebAssembly: { validate: (b) => (!simd && b.length === SIMD_TEST.length ? false : WebAssembly.validate(b)) },
  };
  const api = await wasmAv1(scope, { base, sri });
  if (!api) throw new Error('the decoder did not load');
  const bytes = new Uint8Array(await (await fetch(file)).arrayBuffer());
  const view = new DataView(bytes.buffer);
  const units = [];
  for (let at = view.getUint16(6, true); at + 12 <= bytes.length; ) {
    const size = view.getUint32(at, true);
    units.push(bytes.slice(at + 12, at + 12 + size));
    at += 12 + size;
  }
  let best = Infinity;
  for (let r = 0; r < runs; r++) {
    let pictures = 0;
    let failure = null;
    const decoder = new api.VideoDecoder({
      output: (p) => {
        pictures++;
        p.close();
      },
      error: (e) => (failure = e),
    });
    decoder.configure({ codec: 'av01.0.13M.08' });
    // the worker's start and the module's compilation are not the decoding
    decoder.decode(new api.EncodedVideoChunk({ type: 'key', timestamp: 0, data: units[0] }));
    await decoder.flush();
    decoder.reset();
    decoder.configure({ codec: 'av01.0.13M.08' });
    pictures = 0;
    const t0 = performance.now();
    units.forEach((data, i) => decoder.decode(new api.EncodedVideoChunk({ type: i ? 'delta' : 'key', timestamp: i, data })));
    await decoder.flush();
    const ms = performance.now() - t0;
    decoder.close();
    if (failure || pictures !== units.length) throw new Error(`decoding failed: ${failure?.message ?? `${pictures} of ${units.length} pictures`}`);
    best = Math.min(best, ms);
  }
  return { variant: api.variant, fps: (units.length * 1000) / best };
}

const dir = await mkdtemp(path.join(os.tmpdir(), 'bench-av1-'));
const server = await startStaticServer({ mounts: { '/bench/': dir } });
const browser = await launchBrowser();
try {
  const digests = {
    worker: await sri(path.join(AV1, 'worker.js')),
    simd: await sri(path.join(AV1, 'simd.wasm')),
    baseline: await sri(path.join(AV1, 'baseline.wasm')),
  };
  const page = await (await browser.newContext()).newPage();
  await page.goto(server.url('/testbed/blank.html'));
  console.log(`AV1 decode, ${FRAMES} frames of ffmpeg's test picture per stream, best of ${RUNS} runs (frames per second)`);
  console.log('stream   native(1 thread)   simd worker   ratio   baseline worker   ratio   real time');
  for (const s of STREAMS) {
    const file = encode(dir, s);
    const native = nativeFps(file);
    const row = {};
    for (const simd of [true, false]) {
      const r = await page.evaluate(workerFps, {
        moduleUrl: '/source/norvo-os-remote-control/av1.js', base: '/source/norvo-os-remote-control/av1/',
        sri: digests, file: `/bench/${s.name}.ivf`, simd, runs: RUNS,
      });
      row[r.variant] = r.fps;
    }
    const f = (n) => n.toFixed(1).padStart(8);
    const ratio = (n) => `${(n / native).toFixed(2)}x`.padStart(7);
    console.log(`${s.name.padEnd(8)} ${f(native)}           ${f(row.simd)}    ${ratio(row.simd)}   ${f(row.baseline)}         ${ratio(row.baseline)}   ${row.simd >= s.fps ? 'yes' : 'no'} (${s.fps} fps)`);
  }
  console.log('goal: simd worker >= 0.3x native; 720p30 decoded in real time in the worker');
} finally {
  await browser.close();
  await server.close();
  await rm(dir, { recursive: true, force: true });
}
