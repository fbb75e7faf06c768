// Input and file sending against the test computer on loopback, printed and
// never asserted: the time from a key press in the page to the computer's
// answer to its input record, beside the plain round trip of the control
// channel; and the rate of sending a file, the first of a fresh connection
// apart from the later ones (the first meets the carrier's young congestion
// state), each over several connections with its median and spread.
//   node tools/bench-input.mjs [samples]      BENCH_SHORT=1: a few of each
import { computerRig } from '../testbed/computer/rig.mjs';
import { short, spread, median } from './spread.mjs';

const PAGE = new URL('../source/norvo-os-remote-control/test/input.page.mjs', import.meta.url);
const samples = Number(process.argv.find((a) => /^\d+$/.test(a))) || (short ? 30 : 300);
const CONNECTIONS = Number(process.env.INPUT_BENCH_CONNECTIONS ?? (short ? 2 : 6));
const FILES = short ? 2 : 3; // per connection: the first, then the later ones
const SIZE = Number(process.env.INPUT_BENCH_MIB ?? (short ? 8 : 20)) * 1024 * 1024;
const cleanups = [];
const owner = { after: (fn) => cleanups.push(fn) };

const pct = (list, p) => {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
const ms = (v) => `${v.toFixed(2)} ms`;
const mbps = (r) => SIZE / 1e6 / (r.doneMs / 1000);

/** [Command] A device page on a fresh connection to the computer. */
async function connect(rig) {
  const device = await rig.device(PAGE);
  await device.call('setup', { args: { link: rig.computer.link } });
  return device;
}

try {
  const rig = await computerRig(owner);
  const { computer } = rig;
  let device = await connect(rig);
  await computer.script({ echoInput: true });
  await device.call('timing', { n: 20 }); // warm up
  const { echo, keys } = await device.call('timing', { n: samples });
  await computer.script({ echoInput: false });
  console.log(`input (${samples} samples, loopback)`);
  console.log(`  ctl round trip        p50 ${ms(pct(echo, 50))}  p95 ${ms(pct(echo, 95))}  (min ${ms(Math.min(...echo))}, max ${ms(Math.max(...echo))})`);
  console.log(`  key press round trip  p50 ${ms(pct(keys, 50))}  p95 ${ms(pct(keys, 95))}  (min ${ms(Math.min(...keys))}, max ${ms(Math.max(...keys))})`);
  console.log(`  added by the input path  p50 ${ms(pct(keys, 50) - pct(echo, 50))}  p95 ${ms(pct(keys, 95) - pct(echo, 95))}  (goal: under 2 ms)`);

  const first = [];
  const later = [];
  let held = 0;
  console.log(`file sending (${SIZE / 1024 / 1024} MiB files, ${CONNECTIONS} fresh connections, ${FILES} files each)`);
  for (let c = 0; c < CONNECTIONS; c++) {
    if (c > 0) {
      await device.close();
      device = await connect(rig);
    }
    const runs = [];
    for (let i = 0; i < FILES; i++) runs.push(await device.call('throughput', { size: SIZE }));
    first.push(mbps(runs[0]));
    later.push(...runs.slice(1).map(mbps));
    held = Math.max(held, runs.at(-1).maxFileBuffered);
    console.log(`  connection ${c + 1}: ${runs.map((r) => `${mbps(r).toFixed(1)} MB/s (saved after ${ms(r.doneMs)})`).join(', ')}`);
  }
  console.log(`  first file of a connection  ${spread(first, 'MB/s')}`);
  console.log(`  later files                 ${spread(later, 'MB/s')}`);
  console.log(`  first / later ${(median(first) / median(later)).toFixed(2)} (goal: at least 50 MB/s each); the file channel held at most ${held} bytes`);
} finally {
  // the device's context first, then the computer, its browser and service
  for (const fn of cleanups.reverse()) await Promise.resolve().then(fn).catch(() => {});
}
