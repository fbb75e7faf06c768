// Rebuilding repair-coded units in WebAssembly, per byte that arrived (shard
// payloads and their records' 25 bytes): a real key unit next to the shapes
// that make the decoder work hardest for what they send while the
// reassembler still takes them. Every trial runs every shape once, so load
// on a shared machine falls on all alike; each line prints the median ns per
// byte over the trials and their spread, and the worst shape's ratio to the
// key unit per trial. Printed, never asserted. `--short`: a few iterations.
import { loadWasm, out, wasmBuild } from '../tests/wasm/wasm-harness.mjs';

const short = process.argv.includes('--short') || process.env.BENCH_SHORT === '1';
const trials = short ? 2 : 7;
const minMs = short ? 2 : 40;
const goal = 4;

const { exports: x } = loadWasm(wasmBuild('corvane_host.wasm'));
const count = x.qh_repair_shape_count();
const shapes = [];
for (let i = 0; i < count; i++) {
  const bytes = x.qh_repair_shape(i);
  shapes.push({ i, bytes, name: new TextDecoder().decode(out(x)), rounds: 1, runs: [] });
}
// Rounds per call so that one call lasts about minMs.
for (const s of shapes) {
  if (x.qh_repair_rounds(s.i, 1) !== 0) throw new Error(`${s.name}: the unit did not come out`);
  for (;;) {
    const t = performance.now();
    x.qh_repair_rounds(s.i, s.rounds);
    if (performance.now() - t >= minMs || s.rounds >= 1 << 16) break;
    s.rounds *= 2;
  }
}
for (let t = 0; t < trials; t++) {
  for (const s of shapes) {
    const t0 = performance.now();
    x.qh_repair_rounds(s.i, s.rounds);
    s.runs.push(((performance.now() - t0) * 1e6) / (s.rounds * s.bytes));
  }
}
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const line = (s) => `${median(s.runs).toFixed(2).padStart(7)} ns/B [${Math.min(...s.runs).toFixed(2)}-` +
  `${Math.max(...s.runs).toFixed(2)}]  ${s.name} (${s.bytes} B)`;
const key = shapes[0];
const rest = shapes.slice(1).sort((a, b) => median(b.runs) - median(a.runs));
console.log(`repair rebuild in WebAssembly, per received byte, ${trials} trials`);
console.log(`  key   ${line(key)}`);
for (const s of rest.slice(0, short ? 3 : 12)) console.log(`  shape ${line(s)}`);
const worst = rest[0];
// What the worst shape's records cost with nothing to rebuild.
const floorBytes = x.qh_repair_floor_rounds(worst.i, 0);
const floorRuns = [];
for (let t = 0; t < trials; t++) {
  const t0 = performance.now();
  x.qh_repair_floor_rounds(worst.i, worst.rounds);
  floorRuns.push(((performance.now() - t0) * 1e6) / (worst.rounds * floorBytes));
}
console.log(`  floor ${median(floorRuns).toFixed(2).padStart(7)} ns/B [${Math.min(...floorRuns).toFixed(2)}-` +
  `${Math.max(...floorRuns).toFixed(2)}]  a plain unit of the worst shape's records, nothing to rebuild`);
// The worst shape of each shard length, against the key unit.
const bySize = new Map();
for (const s of rest) {
  const b = Number(s.name.match(/bytes=(\d+)/)?.[1] ?? 0);
  if (!bySize.has(b)) bySize.set(b, s);
}
for (const [b, s] of [...bySize].sort((p, q) => p[0] - q[0])) {
  console.log(`  worst at ${String(b).padStart(5)}-byte shards ${(median(s.runs) / median(key.runs)).toFixed(2).padStart(6)}x the key unit  ${s.name}`);
}
const ratios = worst.runs.map((v, t) => v / key.runs[t]);
const r = median(ratios);
console.log(`  worst/key ${r.toFixed(2)}x [${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)}]` +
  `  goal <= ${goal}x ${r <= goal ? 'met' : 'not met'}`);
