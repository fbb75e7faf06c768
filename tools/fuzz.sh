#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time each. Usage: tools/fuzz.sh SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
bash tools/build.sh fuzz
shopt -s nullglob
# Each target's source folder, and the build folder its binary lands in.
run() {
  local src="$1" bin="$2"
  local name corpus
  name="$(basename "$src" .cpp)"
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "-- $name (${seconds}s)"
  "$bin/$name" -max_total_time="$seconds" -print_final_stats=0 "$corpus" 2>&1 | tail -n 2
}
for src in source/corvane/fuzz/*.cpp; do run "$src" build/fuzz/source/corvane; done
for src in shell/fuzz/*.cpp; do run "$src" build/fuzz/shell/fuzz; done
