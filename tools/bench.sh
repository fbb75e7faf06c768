#!/usr/bin/env bash
# Benchmarks: native (Google Benchmark) and WebAssembly (node), printed, never asserted.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh all
[ -x build/native/source/corvane/corvane_bench ] && build/native/source/corvane/corvane_bench
shopt -s nullglob
for b in source/corvane/bench/*.bench.mjs; do node "$b"; done
node tools/bench-sound.mjs
node tools/bench-framegen.mjs
