#!/usr/bin/env bash
# Benchmarks, printed, never asserted: native (Google Benchmark), WebAssembly (node), and the page's sound, frame generation, AV1 decoder and first picture.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh all
[ -x build/native/source/corvane/corvane_bench ] && build/native/source/corvane/corvane_bench
shopt -s nullglob
for b in source/corvane/bench/*.bench.mjs; do node "$b"; done
node tools/bench-sound.mjs
node tools/bench-framegen.mjs
node tools/bench-av1.mjs
node tools/bench-product.mjs
