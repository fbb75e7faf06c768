// WebAssembly decode throughput of the video erasure code, through the test
// module (MB/s of original data, m data shards lost). Printed, never asserted.
import { loadWasm, wasmBuild } from '../tests/wasm/wasm-harness.mjs';

const { exports: host } = loadWasm(wasmBuild('corvane_host.wasm'));
const shapes = [[32, 8, 1024], [100, 30, 1200], [1000, 100, 1200]];
for (const [k, m, bytes] of shapes) {
  host.qh_rs16_decode_rounds(k, m, bytes, 1); // tables and warm-up
  let rounds = 1;
  let ms = 0;
  for (;;) {
    const t = performance.now();
    const rc = host.qh_rs16_decode_rounds(k, m, bytes, rounds);
    ms = performance.now() - t;
    if (rc !== 0) throw new Error(`decode failed: ${rc}`);
    if (ms > 300) break;
    rounds *= 2;
  }
  // Each call also encodes once; with many rounds that share is small.
  const mbps = (k * bytes * rounds) / (ms / 1000) / 1e6;
  console.log(`wasm rs16 decode k=${k} m=${m} bytes=${bytes}: ${mbps.toFixed(1)} MB/s (${rounds} rounds, ${ms.toFixed(0)} ms)`);
}
