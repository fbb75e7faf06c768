// HQC-256 through the test peer's WebAssembly module, ms per operation, next
// to the AVX2 reference code built for this machine (../shared/oracles/
// hqc-avx2, timing only) run in the same benchmark run, rounds alternating
// between the two so that load falls on both alike. Every round prints its
// median and spread, then the ratios per round and their median. Printed,
// never asserted. `--short`: one round and few iterations (for CI).
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { ROOT, loadWasm, put, out, wasmBuild } from '../tests/wasm/wasm-harness.mjs';

const short = process.argv.includes('--short') || process.env.BENCH_SHORT === '1';
const rounds = short ? 1 : 3;
const trials = short ? 3 : 7;   // timings per operation in one round of ours
const minMs = short ? 20 : 300; // each timing runs the operation this long
const GOAL = 2.5;
const OPS = ['keygen', 'encaps', 'decaps'];
const PK = 7237;
const CT = 14421;
const ORACLE = path.join(ROOT, '../shared/oracles/hqc-avx2');

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const spread = (xs) => `[${Math.min(...xs).toFixed(3)}-${Math.max(...xs).toFixed(3)}]`;

// ms per call: calls run back to back for minMs, the mean of that run.
function perCall(fn) {
  let n = 0;
  const t0 = performance.now();
  let t;
  do {
    fn();
    n++;
    t = performance.now();
  } while (t - t0 < minMs);
  return (t - t0) / n;
}

const { exports: x } = loadWasm(wasmBuild('corvane_host.wasm'));
const seed = put(x, new Uint8Array(32).fill(7));
const msg = put(x, new Uint8Array(32).fill(9));
const salt = put(x, new Uint8Array(16).fill(3));
x.qh_hqc_keygen(seed.ptr);
const keys = out(x);
const pk = put(x, keys.subarray(0, PK));
const sk = put(x, keys.subarray(PK));
x.qh_hqc_encaps(pk.ptr, msg.ptr, salt.ptr);
const ct = put(x, out(x).subarray(0, CT));
const call = {
  keygen: () => x.qh_hqc_keygen(seed.ptr),
  encaps: () => x.qh_hqc_encaps(pk.ptr, msg.ptr, salt.ptr),
  decaps: () => x.qh_hqc_decaps(sk.ptr, ct.ptr),
};
for (const op of OPS) for (let i = 0; i < 20; i++) call[op]();

function oursRound() {
  const r = {};
  for (const op of OPS) {
    const v = Array.from({ length: trials }, () => perCall(call[op]));
    r[op] = { median: median(v), all: v };
  }
  return r;
}

// The oracle prints "  keygen  0.155 ms [0.155-0.156]" per operation.
function oracleRound() {
  if (!existsSync(ORACLE)) return null;
  const p = spawnSync(ORACLE, [], { encoding: 'utf8' });
  if (p.status !== 0) return null;
  const r = {};
  for (const op of OPS) {
    const m = p.stdout.match(new RegExp(`${op}\\s+([0-9.]+) ms \\[([0-9.]+)-([0-9.]+)\\]`));
    if (!m) return null;
    r[op] = { median: Number(m[1]), lo: Number(m[2]), hi: Number(m[3]) };
  }
  return r;
}

const ours = [];
const avx2 = [];
for (let i = 0; i < rounds; i++) {
  ours.push(oursRound());
  const o = oracleRound();
  if (o) avx2.push(o);
}
// The ring product alone, the share of each operation it takes.
x.qh_hqc_mul_rounds(20, 0, 149, 1);
const mulMs = median(Array.from({ length: trials }, () => {
  const t0 = performance.now();
  x.qh_hqc_mul_rounds(short ? 20 : 200, 0, 149, 1);
  return (performance.now() - t0) / (short ? 20 : 200);
}));

console.log(`HQC-256, ms per operation, ${rounds} round(s); ours: WebAssembly in node ${process.version}, ` +
  `${trials} timings of ${minMs} ms a round; AVX2: ${avx2.length ? 'hqc-avx2 on this machine, 7 trials a round' : 'not run'}`);
for (const op of OPS) {
  for (let i = 0; i < rounds; i++) {
    let line = `  ${op.padEnd(7)} round ${i + 1}  ours ${ours[i][op].median.toFixed(3).padStart(7)} ${spread(ours[i][op].all)}`;
    if (avx2[i]) {
      const a = avx2[i][op];
      line += `   AVX2 ${a.median.toFixed(3).padStart(7)} [${a.lo.toFixed(3)}-${a.hi.toFixed(3)}]` +
        `   ours/AVX2 ${(ours[i][op].median / a.median).toFixed(2)}x`;
    }
    console.log(line);
  }
}
if (avx2.length) {
  for (const op of OPS) {
    const r = avx2.map((a, i) => ours[i][op].median / a[op].median);
    const m = median(r);
    console.log(`  ${op.padEnd(7)} ours/AVX2 median ${m.toFixed(2)}x ${spread(r)}  goal <= ${GOAL}x ${m <= GOAL ? 'met' : 'not met'}`);
  }
} else {
  console.log(`  the AVX2 reference (${ORACLE}) did not run: no ratios`);
}
const opMs = (op) => median(ours.map((r) => r[op].median));
console.log(`  ring product (149 positions) ${mulMs.toFixed(3)} ms: keygen holds one of 131 positions, ` +
  `encaps two of 149, decaps one of 131 and two of 149 (about ` +
  OPS.map((op, i) => `${op} ${Math.round((100 * mulMs * [131 / 149, 2, 2 + 131 / 149][i]) / opMs(op))} %`).join(', ') + ')');
for (const b of [seed, msg, salt, pk, sk, ct]) b.free();
