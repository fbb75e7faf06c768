#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time each. Usage: tools/fuzz.sh SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
bash tools/build.sh fuzz
shopt -s nullglob
for src in source/corvane/fuzz/*.cpp shell/fuzz/*.cpp; do
  name="$(basename "$src" .cpp)"
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "-- $name (${seconds}s)"
  "build/fuzz/$(dirname "$src")/$name" -max_total_time="$seconds" -print_final_stats=0 "$corpus" 2>&1 | tail -n 2
done
