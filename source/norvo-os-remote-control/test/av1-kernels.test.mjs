// The AV1 decoder's own SIMD kernels against dav1d's C kernels, in the kernel
// test's module (built beside the decoder): random input of three kinds
// (noise, extremes, smooth areas), every block size a kernel is called with.
// A difference names the kernel and the block.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const CHECK = path.join(ROOT, 'build', 'av1', 'check.wasm');

const SIDES = [2, 4, 8, 16, 32, 64, 128];
const BLOCKS = SIDES.flatMap((w) => SIDES.map((h) => [w, h]));
const SEEDS = [1, 2, 3, 4, 5, 6];
const FILTERS = ['regular', 'regular_smooth', 'regular_sharp', 'sharp_regular', 'sharp_smooth', 'sharp',
  'smooth_regular', 'smooth', 'smooth_sharp'];

// kernel, block sizes ([w, h]; units along the edge for the loop filter), seeds
const KERNELS = [
  ...['put', 'prep'].flatMap((kind) => [...FILTERS.map((f) => `${kind}_8tap_${f}`), `${kind}_bilin`])
    .map((kernel) => ({ kernel, sizes: BLOCKS, seeds: SEEDS.slice(0, 3) })),
  ...['avg', 'w_avg', 'mask'].map((kernel) => ({ kernel, sizes: BLOCKS.filter(([w, h]) => w >= 4 && h >= 4), seeds: SEEDS })),
  ...['lf_h_y', 'lf_v_y', 'lf_h_uv', 'lf_v_uv'].map((kernel) => ({
    kernel, sizes: Array.from({ length: 32 }, (_, i) => [i + 1, 0]), seeds: SEEDS,
  })),
  ...['cdef_8x8', 'cdef_4x8', 'cdef_4x4', 'cdef_dir'].map((kernel) => ({ kernel, sizes: [[0, 0]], seeds: [...SEEDS, 7, 8, 9] })),
  // every transform size (dav1d's 19, by index) and type
  { kernel: 'itx', sizes: Array.from({ length: 19 }, (_, i) => [i, 0]), seeds: SEEDS },
];

function openCheck() {
  const ex = new WebAssembly.Instance(new WebAssembly.Module(readFileSync(CHECK)), {}).exports;
  const text = (ptr) => {
    const mem = new Uint8Array(ex.memory.buffer);
    let end = ptr;
    while (mem[end]) end++;
    return Buffer.from(mem.subarray(ptr, end)).toString();
  };
  ex.check_init();
  const index = new Map();
  for (let k = 0, p; (p = ex.check_name(k)); k++) index.set(text(p), k);
  return {
    kernels: [...index.keys()],
    // '' when the SIMD kernel equals the C one, else the first difference
    run(kernel, [w, h], seed) {
      const r = ex.check_run(index.get(kernel), w, h, seed);
      if (r < 0) throw new Error(`no kernel ${kernel}`);
      return r ? text(ex.check_message()) : '';
    },
  };
}

const check = openCheck();

test('the table covers every kernel of the module', () => {
  assert.deepEqual(KERNELS.map((k) => k.kernel).sort(), [...check.kernels].sort());
});

for (const { kernel, sizes, seeds } of KERNELS) {
  test(`${kernel} equals dav1d's C kernel`, () => {
    const failures = [];
    for (const size of sizes)
      for (const seed of seeds) {
        const d = check.run(kernel, size, seed);
        if (d) failures.push(`seed ${seed}: ${d}`);
      }
    assert.deepEqual(failures.slice(0, 5), []);
  });
}
