// The AV1 decoder's speed: 720p and 1080p streams of screen content (text on
// a flat desktop, scrolling, a window moving) and of camera-like content (a
// detailed scene turning and panning, with sensor noise), made by Debian's
// ffmpeg, decoded in the page's worker by the SIMD and the baseline build
// (headless Chromium, the planes form the page uses) and by the native dav1d
// tool on one thread with its assembly, the three interleaved run by run.
// Prints every figure as the median of the runs with their spread (lowest to
// highest), and the ratio to native; nothing is asserted.
//
//   node tools/bench-av1.mjs [--short] [frames]
//   --short: a few frames and runs, to see that the benchmark still works
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../testbed/browser.mjs';
import { startStaticServer } from '../testbed/static-server.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const AV1 = path.join(ROOT, 'source', 'norvo-os-remote-control', 'av1');
const args = process.argv.slice(2);
const SHORT = args.includes('--short') || process.env.BENCH_SHORT === '1';
const FRAMES = Number(args.find((a) => /^\d+$/.test(a))) || (SHORT ? 30 : 240);
const RUNS = SHORT ? 2 : 5;
const GOAL = 0.5;
// The sizes and rates the page asks for, at the high tier's bit rates.
const SIZES = [
  { name: '720p', width: 1280, height: 720, fps: 30, kbps: 4000 },
  { name: '1080p', width: 1920, height: 1080, fps: 60, kbps: 8000 },
];

const sri = async (file) => `sha384-${createHash('sha384').update(await readFile(file)).digest('base64')}`;
const ffmpeg = (...a) => execFileSync('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', ...a]);

// A desktop: a title bar, a side bar, a page of text scrolling up and a
// window moving over it.
function screenInput(dir, s) {
  const font = execFileSync('fc-match', ['--format=%{file}', 'sans-serif']).toString();
  const text = path.join(dir, 'text.txt');
  const line = 'The quick brown fox jumps over the lazy dog; 0123456789 (settings) [files] {window} - a line of text';
  execFileSync('sh', ['-c', `for i in $(seq 1 400); do echo "$i ${line}"; done > '${text}'`]);
  const k = s.width / 1920;
  const px = (n) => Math.round(n * k);
  const duration = ((FRAMES + 1) / s.fps).toFixed(3);
  return ['-f', 'lavfi', '-i', [
    `color=c=0xf4f4f4:s=${s.width}x${s.height}:r=${s.fps}:d=${duration}`,
    `drawbox=x=0:y=0:w=${s.width}:h=${px(48)}:color=0x2b4a7a:t=fill`,
    `drawbox=x=0:y=${px(48)}:w=${px(280)}:h=${s.height}:color=0xdde3ea:t=fill`,
    `drawtext=fontfile='${font}':textfile='${text}':fontsize=${px(17)}:fontcolor=0x202020:x=${px(300)}:y=${px(60)}-t*${px(90)}:line_spacing=${px(6)}`,
    `drawbox=x=${px(900)}+${px(200)}*sin(t):y=${px(300)}:w=${px(500)}:h=${px(320)}:color=0x3070c0:t=fill`,
  ].join(',')];
}

// A detailed still (a fractal's edge), turning slowly and panning, with
// temporal noise: motion everywhere, at fractions of a pixel.
function cameraInput(dir, s) {
  const still = path.join(dir, `still-${s.name}.png`);
  const sw = Math.round(s.width * 1.25), sh = Math.round(s.height * 1.25);
  ffmpeg('-f', 'lavfi', '-i', `mandelbrot=s=${sw}x${sh}:start_x=-0.743643887:start_y=0.131825904:start_scale=0.02:maxiter=400`,
    '-frames:v', '1', still);
  const pan = Math.round((40 * s.width) / 1920);
  return ['-loop', '1', '-framerate', String(s.fps), '-i', still, '-vf',
    `rotate=a=0.04*t:c=black,crop=${s.width}:${s.height}:(iw-${s.width})/2+${pan}*t:(ih-${s.height})/2,noise=alls=3:allf=t`];
}

function encode(dir, s, content) {
  const file = path.join(dir, `${content}-${s.name}.ivf`);
  const input = content === 'screen' ? screenInput(dir, s) : cameraInput(dir, s);
  ffmpeg(...input, '-frames:v', String(FRAMES), '-pix_fmt', 'yuv420p', '-c:v', 'libaom-av1', '-usage', 'realtime',
    '-cpu-used', '8', '-g', String(s.fps * 2), '-b:v', `${s.kbps}k`, file);
  return file;
}

// The native tool on one thread, one picture in flight: its own frames per
// second over the decoding (its start-up is not counted).
function nativeRun(file) {
  const r = spawnSync('dav1d', ['--threads', '1', '--framedelay', '1', '-i', file, '-o', '/dev/null', '--muxer', 'null']);
  const last = r.stderr.toString().split(/[\r\n]/).filter((l) => l.includes('fps')).pop() ?? '';
  const m = /Decoded (\d+)\/(\d+) frames .* - ([\d.]+)\//.exec(last);
  if (r.status !== 0 || !m || m[1] !== m[2]) throw new Error(`dav1d: ${last || r.stderr.toString().slice(0, 200) || 'no report'}`);
  return Number(m[3]);
}

// In the page: a fresh decoder per run, warmed up on the key frame (the
// worker's start and the module's compilation are not the decoding), then
// every unit through the decoder interface, timed from the first decode to
// the flush. The units are fetched once.
async function workerRun({ moduleUrl, base, sri, file, simd }) {
  const { wasmAv1, SIMD_TEST } = await import(moduleUrl);
  const scope = {
    Worker, Blob, URL, DOMException, crypto, EncodedVideoChunk, VideoFrame,
    fetch: (...a) => fetch(...a),
    WebAssembly: { validate: (b) => (!simd && b.length === SIMD_TEST.length ? false : WebAssembly.validate(b)) },
  };
  const api = await wasmAv1(scope, { base, sri });
  if (!api) throw new Error('the decoder did not load');
  globalThis.benchUnits ??= {};
  if (!globalThis.benchUnits[file]) {
    const bytes = new Uint8Array(await (await fetch(file)).arrayBuffer());
    const view = new DataView(bytes.buffer);
    const units = [];
    for (let at = view.getUint16(6, true); at + 12 <= bytes.length; ) {
      const size = view.getUint32(at, true);
      units.push(bytes.slice(at + 12, at + 12 + size));
      at += 12 + size;
    }
    globalThis.benchUnits[file] = units;
  }
  const units = globalThis.benchUnits[file];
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
  return { variant: api.variant, fps: (units.length * 1000) / ms };
}

const median = (a) => {
  const s = [...a].sort((x, y) => x - y);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const spread = (a, digits) => `${Math.min(...a).toFixed(digits)}-${Math.max(...a).toFixed(digits)}`;
const figure = (a, digits = 1) => `${median(a).toFixed(digits)} (${spread(a, digits)})`;

const dir = await mkdtemp(path.join(os.tmpdir(), 'bench-av1-'));
const server = await startStaticServer({ mounts: { '/bench/': dir } });
const browser = await launchBrowser();
const unmet = [];
try {
  const digests = {
    worker: await sri(path.join(AV1, 'worker.js')),
    simd: await sri(path.join(AV1, 'simd.wasm')),
    baseline: await sri(path.join(AV1, 'baseline.wasm')),
  };
  const page = await (await browser.newContext()).newPage();
  await page.goto(server.url('/testbed/blank.html'));
  console.log(`AV1 decode, ${FRAMES} frames per stream, ${RUNS} interleaved runs: frames per second and ratio to native,`);
  console.log('each the median of the runs (lowest-highest)');
  const head = ['stream', 'native (1 thread)', 'simd worker', 'simd/native', 'baseline worker', 'baseline/native'];
  const widths = [15, 22, 22, 18, 22, 18];
  const row = (cells) => console.log(cells.map((c, i) => String(c).padEnd(widths[i])).join(' ').trimEnd());
  row(head);
  for (const content of ['screen', 'camera']) {
    for (const s of SIZES) {
      const file = encode(dir, s, content);
      const runs = { native: [], simd: [], baseline: [] };
      for (let r = 0; r < RUNS; r++) {
        runs.native.push(nativeRun(file));
        for (const simd of [true, false]) {
          const out = await page.evaluate(workerRun, {
            moduleUrl: '/source/norvo-os-remote-control/av1.js', base: '/source/norvo-os-remote-control/av1/',
            sri: digests, file: `/bench/${path.basename(file)}`, simd,
          });
          runs[out.variant].push(out.fps);
        }
      }
      // each run's ratio against the native run beside it
      const ratio = (v) => runs[v].map((x, i) => x / runs.native[i]);
      const simdRatio = median(ratio('simd'));
      if (simdRatio < GOAL) unmet.push(`${content} ${s.name} (${simdRatio.toFixed(2)}x)`);
      row([`${content} ${s.name}`, figure(runs.native), figure(runs.simd), `${figure(ratio('simd'), 2)}`,
        figure(runs.baseline), figure(ratio('baseline'), 2)]);
    }
  }
  console.log(`goal: simd worker >= ${GOAL}x native at 720p and 1080p on both contents: ${unmet.length ? `not met for ${unmet.join(', ')}` : 'met'}`);
} finally {
  await browser.close();
  await server.close();
  await rm(dir, { recursive: true, force: true });
}
