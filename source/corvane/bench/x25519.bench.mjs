// X25519 scalar multiplication in the WebAssembly core against
// libsodium-wrappers in the same node process. Printed only.
import { createRequire } from 'node:module';
import { loadWasm, wasmBuild, put } from '../tests/wasm/wasm-harness.mjs';
import { compare, row } from './ratio.mjs';

const require = createRequire(import.meta.url);
const sodium = require('libsodium-wrappers');
await sodium.ready;

const { exports: x } = loadWasm(wasmBuild('corvane_host.wasm'));
const scalar = Uint8Array.from({ length: 32 }, (_, i) => i * 7 + 1);
const point = sodium.crypto_scalarmult_base(Uint8Array.from({ length: 32 }, (_, i) => 255 - i));
const s = put(x, scalar), p = put(x, point);
const ours = () => x.qh_x25519(s.ptr, 32, p.ptr, 32);
const theirs = () => sodium.crypto_scalarmult(scalar, point);
row('x25519 scalar mult (wasm)', 'libsodium', compare(ours, theirs), 1.0);
s.free();
p.free();
