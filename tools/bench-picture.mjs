// The picture's figures, printed (never asserted): on loopback from the test
// computer at 60 frames a second, the delay from a unit's complete arrival to
// its picture on the canvas, through each presenter the page may use (the 2D
// one it uses by default, the WebGL2 one it uses for frame generation or when
// asked), beside a bare WebCodecs loop that decodes the same units and draws
// each picture at once; the presented pictures' frame-time jitter; the main
// thread's time inside the presenter's calls (a read-back that waits shows
// there); and the read-back warnings the browser printed. Every run prints its own
// median and spread (the interquartile range); a summary gives the median of the
// runs' medians with their smallest and largest.
//
//   node tools/bench-picture.mjs [--runs 3] [--seconds 6] [--codecs av1,h264,vp8,jpeg]
//                                [--presenters 2d,gl,gl-auto,gl-on] [--size 1280x720]
//   node tools/bench-picture.mjs --short     (one short run of h264 through 2d and gl-auto: for CI)
import { parseArgs } from 'node:util';
import { computerRig } from '../testbed/computer/rig.mjs';
import { REPO_ROOT } from '../testbed/mounts.mjs';
import path from 'node:path';

const { values } = parseArgs({
  options: {
    runs: { type: 'string', default: '3' },
    seconds: { type: 'string', default: '6' },
    codecs: { type: 'string', default: 'av1,h264,vp8,jpeg' },
    presenters: { type: 'string', default: '2d,gl,gl-auto,gl-on' },
    size: { type: 'string', default: '1280x720' },
    short: { type: 'boolean', default: false },
  },
});
const short = values.short || process.env.BENCH_SHORT === '1';
const runs = short ? 1 : Number(values.runs);
const seconds = short ? 1 : Number(values.seconds);
const codecs = (short ? 'h264' : values.codecs).split(',');
const presenters = (short ? '2d,gl-auto' : values.presenters).split(',');
const [width, height] = values.size.split('x').map(Number);

// Warnings of the browser's WebGL read-back, counted per run.
const READ_BACK = [/GPU stall due to ReadPixels/, /READ-usage buffer was written/, /getBufferSubData/];

const cleanups = [];
const owner = { after: (fn) => cleanups.push(fn) };
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const f = (x) => (Number.isFinite(x) ? x.toFixed(1).padStart(6) : '     -');
try {
  // the device page is a file of tools/: served beside the test mounts, and nothing else of it
  const rig = await computerRig(owner, {
    desktop: { width, height },
    service: { mounts: { '/tools/': { dir: path.join(REPO_ROOT, 'tools'), only: /^bench-[a-z0-9-]+\.page\.mjs$/ } } },
  });
  const { computer } = rig;
  const device = await rig.device(new URL('./bench-picture.page.mjs', import.meta.url));
  const warnings = [];
  device.page.on('console', (m) => {
    if (READ_BACK.some((re) => re.test(m.text()))) warnings.push(m.text());
  });
  const call = (name, args = {}) => device.call(name, { args });
  await call('start', { link: computer.link });
  console.log(`picture on loopback, 60 fps asked, ${runs} run(s) of ${seconds} s per codec and presenter (ms)`);
  console.log(
    'codec  presenter size      run frames late drop | ours p50  iqr  p95 | bare p50  p95 | added p50 | frame mean   sd p95|dev| | spread p95 | playout | in presenter p50  p99  max | read-back warnings',
  );
  const summary = [];
  for (const codec of codecs) {
    for (const presenter of presenters) {
      const medians = [];
      for (let i = 1; i <= runs; i++) {
        const seen = warnings.length;
        const r = await call('measure', { codec, presenter, width, height, ms: seconds * 1000, settleMs: short ? 500 : 3000 });
        const added = codec === 'jpeg' ? NaN : r.ours[0] - r.bare[0];
        if (Number.isFinite(r.ours[0])) medians.push(r.ours[0]);
        console.log(
          `${codec.padEnd(6)} ${presenter.padEnd(9)} ${r.size.join('x').padEnd(9)} ${String(i).padStart(3)} ${String(r.frames).padStart(6)} ${String(r.late).padStart(4)} ${String(r.dropped).padStart(4)} |` +
            ` ${f(r.ours[0])} ${f(r.ours[1])} ${f(r.ours[2])} | ${f(r.bare[0])} ${f(r.bare[2])} | ${f(added)} | ${f(r.frameMs[0])} ${f(r.frameMs[1])} ${f(r.frameMs[2])} | ${f(r.spread)} | ${f(r.playoutMs)} | ${f(r.busy[0])} ${f(r.busy[1])} ${f(r.busy[2])} | ${warnings.length - seen}`,
        );
        if (r.lost.length > 0) console.log(`  ${r.lost.join(', ')} given up by the sink in this run (its decoder fell behind or failed)`);
        else if (!(r.frames > 0)) throw new Error(`${codec} through ${presenter}: no picture shown`);
      }
      summary.push([codec, presenter, medians]);
    }
  }
  console.log('summary: arrival to picture, the median of the runs\' medians (smallest, largest)');
  for (const [codec, presenter, m] of summary) {
    console.log(`  ${codec.padEnd(6)} ${presenter.padEnd(9)} ${f(median(m))}  (${f(Math.min(...m))}, ${f(Math.max(...m))})`);
  }
  console.log('added = ours less the bare loop; a JPEG picture (a bitmap) carries no unit time to match and has no bare loop: frames and jitter only; the display frame is 16.7 ms');
  const kinds = new Map();
  for (const w of warnings) {
    const kind = w.replace(/^\[\.WebGL-0x[0-9a-f]+\]/, '');
    kinds.set(kind, (kinds.get(kind) ?? 0) + 1);
  }
  for (const [kind, n] of kinds) console.log(`read-back warning ×${n}: ${kind}`);
} finally {
  // the device's context first, then the computer, its browser and service
  for (const fn of cleanups.reverse()) await fn();
}
