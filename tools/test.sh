#!/usr/bin/env bash
# Every test: native unit tests, the same under ASan+UBSan, bounded fuzzing,
# and the node and browser tests against the built WebAssembly modules.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
bash tools/build.sh all

echo "== native tests"
ctest --test-dir build/native --output-on-failure --no-tests=error

echo "== desktop program tests"
ctest --test-dir build/shell --output-on-failure --no-tests=error

echo "== native tests under AddressSanitizer and UBSan"
bash tools/build.sh sanitize
ctest --test-dir build/sanitize --output-on-failure --no-tests=error

echo "== fuzzing"
bash tools/fuzz.sh "${FUZZ_SECONDS:-20}"

echo "== the setup's package list against what the builds and tests use"
node tools/package-check.mjs

echo "== page layers"
node tools/page-layers.mjs

echo "== node and browser tests"
mapfile -t files < <(find source testbed shell/tests tools -name '*.test.mjs' -not -path '*/node_modules/*' 2>/dev/null | sort)
# Four files at a time, not one per core: most launch Chromium, and the sound and
# video tests keep time against the page's clock. Four halve the jitter those see
# on an 8-core machine for about the same time (the longest file sets it).
node --test --test-concurrency=4 "${files[@]}"

echo "== every benchmark in its short mode (printed, never asserted: one that breaks fails here)"
bash tools/bench.sh short
