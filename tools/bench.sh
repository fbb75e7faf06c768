#!/usr/bin/env bash
# Benchmarks, printed, never asserted: native (Google Benchmark), WebAssembly (node), and the page's sound, frame generation, AV1 decoder and first picture.
# `--short`: the core's WebAssembly benchmarks that have a short mode, a few
# iterations each, against an existing build (for CI).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--short" ]; then
  for b in hqc repair; do node "source/corvane/bench/$b.bench.mjs" --short; done
  exit 0
fi
bash tools/build.sh all
[ -x build/native/source/corvane/corvane_bench ] && build/native/source/corvane/corvane_bench
shopt -s nullglob
for b in source/corvane/bench/*.bench.mjs; do node "$b"; done
node tools/bench-sound.mjs
node tools/bench-framegen.mjs
node tools/bench-av1.mjs
node tools/bench-product.mjs
