// Input and file sending against the test computer on loopback, printed and
// never asserted: the time from a key press in the page to the computer's
// answer to its input record, beside the plain round trip of the control
// channel, and the throughput of sending a 20 MB file.
//   node tools/bench-input.mjs [samples]
import { computerRig } from '../testbed/computer/rig.mjs';

const samples = Number(process.argv[2]) || 300;
const SIZE = 20 * 1024 * 1024;
const cleanups = [];
const owner = { after: (fn) => cleanups.push(fn) };

const pct = (list, p) => {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
const ms = (v) => `${v.toFixed(2)} ms`;

try {
  const rig = await computerRig(owner);
  const { computer } = rig;
  const device = await rig.device(new URL('../source/norvo-os-remote-control/test/input.page.mjs', import.meta.url));
  await device.call('setup', { args: { link: computer.link } });
  await computer.script({ echoInput: true });
  await device.call('timing', { n: 20 }); // warm up
  const { echo, keys } = await device.call('timing', { n: samples });
  await computer.script({ echoInput: false });
  const added = pct(keys, 50) - pct(echo, 50);
  console.log(`input (${samples} samples, loopback)`);
  console.log(`  ctl round trip        p50 ${ms(pct(echo, 50))}  p95 ${ms(pct(echo, 95))}`);
  console.log(`  key press round trip  p50 ${ms(pct(keys, 50))}  p95 ${ms(pct(keys, 95))}`);
  console.log(`  added by the input path  p50 ${ms(added)}  p95 ${ms(pct(keys, 95) - pct(echo, 95))}  (goal: under 2 ms)`);
  const runs = [];
  for (let i = 0; i < 3; i++) runs.push(await device.call('throughput', { size: SIZE }));
  const best = Math.min(...runs.map((r) => r.doneMs));
  const rate = (t) => `${(SIZE / 1e6 / (t / 1000)).toFixed(1)} MB/s`;
  console.log(`file sending (20 MB, ${runs.length} runs)`);
  for (const r of runs) console.log(`  sent in ${ms(r.sentMs)}, saved after ${ms(r.doneMs)}: ${rate(r.doneMs)}`);
  console.log(`  best ${rate(best)} (goal: at least 50 MB/s); the file channel held at most ${runs.at(-1).maxFileBuffered} bytes`);
} finally {
  // the device's context first, then the computer, its browser and service
  for (const fn of cleanups.reverse()) await Promise.resolve().then(fn).catch(() => {});
}
