// SLH-DSA-SHA2-128f verification: our core built to WebAssembly against
// @noble/post-quantum in the same node process, on the same input. Printed only.
import { readFileSync } from 'node:fs';
import { slh_dsa_sha2_128f as noble } from '@noble/post-quantum/slh-dsa.js';
import { loadWasm, wasmBuild, put, ROOT } from '../tests/wasm/wasm-harness.mjs';
import path from 'node:path';
import { compare, row } from './ratio.mjs';

const fx = JSON.parse(readFileSync(path.join(ROOT, 'source/corvane/tests/fixtures/slhdsa_noble.json'), 'utf8'));
const h = (s) => Uint8Array.from(Buffer.from(s, 'hex'));
const pk = h(fx.key.publicKey);
const c = fx.cases[0];
const msg = h(c.message), ctx = h(c.context), sig = h(c.signature);

const { exports: x } = loadWasm(wasmBuild('corvane_host.wasm'));
const bufs = [pk, ctx, msg, sig].map((b) => put(x, b));
const ours = () => x.qh_slh_verify(...bufs.flatMap((b) => [b.ptr, b.len]));
const theirs = () => noble.verify(sig, msg, pk, { context: ctx });
if (ours() !== 1 || !theirs()) throw new Error('a verifier rejects the fixture signature');

// Noble runs here in the same process as the core; the goal is set for
// noble alone in its process, so this ratio is a lower bound of that one.
row('slh-dsa-sha2-128f verify (wasm)', 'noble', compare(ours, theirs, { trials: 5, minMs: 300, warm: 3 }), 3.0);
for (const buf of bufs) buf.free();
