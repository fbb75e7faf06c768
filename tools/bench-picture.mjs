// The picture's figures, printed (never asserted): on loopback from the test
// computer at 60 frames a second, the delay the sink adds from a unit's
// complete arrival to its draw, beside a bare WebCodecs loop that decodes the
// same units and draws each picture at once; and the presented pictures'
// frame-time jitter.
//
//   node tools/bench-picture.mjs [--seconds 8] [--codecs av1,h264,vp8,jpeg] [--size 1280x720]
import { parseArgs } from 'node:util';
import { computerRig } from '../testbed/computer/rig.mjs';

const { values } = parseArgs({
  options: { seconds: { type: 'string', default: '8' }, codecs: { type: 'string', default: 'av1,h264,vp8,jpeg' }, size: { type: 'string', default: '1280x720' } },
});
const [width, height] = values.size.split('x').map(Number);
const cleanups = [];
const owner = { after: (fn) => cleanups.push(fn) };
try {
  const rig = await computerRig(owner, { desktop: { width, height } });
  const { computer } = rig;
  const device = await rig.device(new URL('./bench-picture.page.mjs', import.meta.url));
  const call = (name, args = {}) => device.call(name, { args });
  await call('start', { link: computer.link });
  const f = (x) => (Number.isFinite(x) ? x.toFixed(1).padStart(6) : '     -');
  console.log(`picture on loopback, 60 fps asked, ${values.seconds} s per codec (ms)`);
  console.log('codec  size        frames late drop | ours p50  p95 | bare p50  p95 | added p50  p95 | frame mean   sd  p95|dev| | arrival spread p95 | playout p50');
  for (const codec of values.codecs.split(',')) {
    const r = await call('measure', { codec, width, height, ms: Number(values.seconds) * 1000 });
    const added = codec === 'jpeg' ? [NaN, NaN] : [r.ours[0] - r.bare[0], r.ours[1] - r.bare[1]];
    console.log(
      `${codec.padEnd(6)} ${r.size.join('x').padEnd(11)} ${String(r.frames).padStart(6)} ${String(r.late).padStart(4)} ${String(r.dropped).padStart(4)} |` +
        ` ${f(r.ours[0])} ${f(r.ours[1])} | ${f(r.bare[0])} ${f(r.bare[1])} | ${f(added[0])} ${f(added[1])} | ${f(r.frameMs[0])} ${f(r.frameMs[1])} ${f(r.frameMs[2])} | ${f(r.spread)} | ${f(r.playoutMs)}`,
    );
  }
  console.log('added = ours less the bare loop (JPEG has no bare loop); the display frame is 16.7 ms');
} finally {
  // the device's context first, then the computer, its browser and service
  for (const fn of cleanups.reverse()) await fn();
}
