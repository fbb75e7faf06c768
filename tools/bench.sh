#!/usr/bin/env bash
# Benchmarks, printed, never asserted: native (Google Benchmark), WebAssembly (node), and the page's
# sound, frame generation, picture, AV1 decoder, input, files and first picture.
#   bash tools/bench.sh          every benchmark, full length
#   bash tools/bench.sh short    every benchmark but the native one a few iterations long, so that
#                                one that broke fails (a test run calls this); the build is not repeated
set -euo pipefail
cd "$(dirname "$0")/.."
export NODE_PATH=/usr/share/nodejs
shopt -s nullglob

# Each benchmark takes BENCH_SHORT=1 for its short mode; the core's that have none
# take a few seconds whole.
BENCHES=(
  source/corvane/bench/*.bench.mjs
  tools/bench-input.mjs
  tools/bench-channel.mjs
  tools/bench-product.mjs
  tools/bench-sound.mjs
  tools/bench-framegen.mjs
  tools/bench-picture.mjs
  tools/bench-av1.mjs
)

if [ "${1:-}" = short ] || [ "${1:-}" = --short ]; then
  failed=()
  for b in "${BENCHES[@]}"; do
    echo "== $b (short)"
    BENCH_SHORT=1 node "$b" || failed+=("$b")
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "benchmarks that failed: ${failed[*]}" >&2
    exit 1
  fi
  exit 0
fi

bash tools/build.sh all
[ -x build/native/source/corvane/corvane_bench ] && build/native/source/corvane/corvane_bench
for b in "${BENCHES[@]}"; do node "$b"; done
