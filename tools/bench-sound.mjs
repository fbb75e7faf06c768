// Sound benchmark, printed and never asserted: a steady session against the
// test computer on loopback, for each decoder kind, gives the sound's offset
// from its pictures (p50, p95 of its size) and its output latency (a packet's
// arrival to its start on the audio clock, p50 and p95; and to the output,
// with the device's own latency), beside the goals they are held to.
import { soundSession } from '../source/norvo-os-remote-control/test/sound-rig.mjs';
import { LEAD_S, FOLLOW_EARLY_S } from '../source/norvo-os-remote-control/audio.js';
import { short } from './spread.mjs';

// p50 is each run's median, p95 its spread
const SECONDS = Number(process.env.SOUND_BENCH_SECONDS ?? (short ? 4 : 12));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };
const fmt = (v) => (v === null ? '-' : v.toFixed(1));

try {
  const { computer, sound } = await soundSession(t);
  const runs = [
    ['pictures 120 ms behind', 120],
    ['pictures as fast as they come', 0],
  ];
  console.log(`sound: ${SECONDS} s per run; goals: offset p95 <= ${FOLLOW_EARLY_S * 1000} ms, latency <= ${LEAD_S * 1000} ms + one render quantum (2.7 ms)`);
  for (const [label, videoDelayMs] of runs) {
    await computer.script({ videoDelayMs });
    for (const kind of ['webcodecs', 'core']) {
      await sound('listenWith', { kind });
      await sleep(SECONDS * 1000);
      const r = await sound('soundReport', { settleMs: 2000 });
      console.log(
        `sound ${kind.padEnd(9)} ${label.padEnd(30)} offset p50 ${fmt(r.offsetP50)} ms  |offset| p95 ${fmt(r.offsetP95abs)} ms` +
          `  latency p50 ${fmt(r.latencyP50)} ms  p95 ${fmt(r.latencyP95)} ms  (to the output p50 ${fmt(r.outputP50)} ms, device ${fmt(r.outputLatencyMs)} ms)  played ${r.played}  dropped ${r.dropped}  concealed ${r.concealed}`,
      );
    }
  }
} finally {
  for (const fn of cleanups.reverse()) await Promise.resolve().then(fn).catch(() => {});
}
