#!/usr/bin/env bash
# Benchmarks, printed, never asserted: native (Google Benchmark), WebAssembly (node), and the page's sound, frame generation, AV1 decoder, input, files and first picture.
#   bash tools/bench.sh          every benchmark, full length
#   bash tools/bench.sh short    every page benchmark a few iterations long, so that one that
#                                broke fails (a test run calls this); the build is not repeated
set -euo pipefail
cd "$(dirname "$0")/.."

# The benchmarks with a short mode (BENCH_SHORT=1: a few iterations): each runs
# in both forms. One without a short mode yet goes in LONG_ONLY.
SHORT_BENCHES=(
  tools/bench-input.mjs
  tools/bench-channel.mjs
  tools/bench-product.mjs
  tools/bench-sound.mjs
  tools/bench-framegen.mjs
  tools/bench-picture.mjs
)
LONG_ONLY=(
  tools/bench-av1.mjs
)

if [ "${1:-}" = short ]; then
  failed=()
  for b in "${SHORT_BENCHES[@]}"; do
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
shopt -s nullglob
for b in source/corvane/bench/*.bench.mjs; do node "$b"; done
for b in "${SHORT_BENCHES[@]}" "${LONG_ONLY[@]}"; do node "$b"; done
