// SLH-DSA-SHA2-128f verification: our core built to WebAssembly against
// @noble/post-quantum on the same input, noble both in the same node process
// and alone in a process of its own (the goal's measure: beside the core,
// noble runs slower). Printed only.
import { readFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { slh_dsa_sha2_128f as noble } from '@noble/post-quantum/slh-dsa.js';
import { loadWasm, wasmBuild, put, ROOT } from '../tests/wasm/wasm-harness.mjs';
import path from 'node:path';
import { compare, row, timeOnce } from './ratio.mjs';

const TRIALS = 7, MIN_MS = 300;
const fx = JSON.parse(readFileSync(path.join(ROOT, 'source/corvane/tests/fixtures/slhdsa_noble.json'), 'utf8'));
const h = (s) => Uint8Array.from(Buffer.from(s, 'hex'));
const pk = h(fx.key.publicKey);
const c = fx.cases[0];
const msg = h(c.message), ctx = h(c.context), sig = h(c.signature);
const theirs = () => noble.verify(sig, msg, pk, { context: ctx });

if (process.argv[2] === '--noble-alone') {
  for (let i = 0; i < 20; i++) theirs();
  console.log(JSON.stringify(Array.from({ length: TRIALS }, () => timeOnce(theirs, MIN_MS))));
} else {
  const { exports: x } = loadWasm(wasmBuild('corvane_host.wasm'));
  const bufs = [pk, ctx, msg, sig].map((b) => put(x, b));
  const ours = () => x.qh_slh_verify(...bufs.flatMap((b) => [b.ptr, b.len]));
  if (ours() !== 1 || !theirs()) throw new Error('a verifier rejects the fixture signature');
  row('slh-dsa verify (wasm), noble beside', 'noble', compare(ours, theirs, { trials: 5, minMs: MIN_MS, warm: 3 }));

  const child = spawnSync(process.execPath, [fileURLToPath(import.meta.url), '--noble-alone'], { encoding: 'utf8' });
  if (child.status !== 0) throw new Error(`noble alone: ${child.stderr}`);
  const alone = JSON.parse(child.stdout);
  const mine = Array.from({ length: TRIALS }, () => timeOnce(ours, MIN_MS));
  const med = (xs) => [...xs].sort((p, q) => p - q)[xs.length >> 1];
  // Best against best, and the spread over the pairings of trials.
  const ratios = alone.flatMap((b) => mine.map((a) => b / a));
  const c2 = { ours: med(mine), theirs: med(alone), ratio: Math.min(...alone) / Math.min(...mine),
    lo: Math.min(...ratios), hi: Math.max(...ratios) };
  row('slh-dsa verify (wasm), noble alone', 'noble', c2, 3.0);
  for (const buf of bufs) buf.free();
}
