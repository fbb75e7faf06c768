#!/usr/bin/env bash
# Builds the wire core natively and to WebAssembly, the AV1 decoder, the page into
# source/norvo-os-remote-control/dist/, and the desktop program with that page embedded.
# Usage: tools/build.sh [native|wasm|av1|page|shell|sanitize|fuzz|all]
set -euo pipefail
cd "$(dirname "$0")/.."
export NODE_PATH=/usr/share/nodejs
what="${1:-all}"
jobs="$(nproc)"

native() {
  cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C build/native -j "$jobs"
}
wasm() {
  emcmake cmake -S . -B build/wasm -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C build/wasm -j "$jobs"
}
av1() {
  bash tools/av1-build.sh
}
page() {
  node tools/page-build.mjs --strict
}
shell() {
  cmake -S shell -B build/shell -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DNORVO_PAGE_DIR="$PWD/source/norvo-os-remote-control/dist" >/dev/null
  ninja -C build/shell -j "$jobs"
}
sanitize() {
  CC=clang CXX=clang++ cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=ON >/dev/null
  ninja -C build/sanitize -j "$jobs" corvane_tests
}
fuzz() {
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON >/dev/null
  ninja -C build/fuzz -j "$jobs"
}

case "$what" in
  native) native ;;
  wasm) wasm ;;
  av1) av1 ;;
  page) page ;;
  shell) shell ;;
  sanitize) sanitize ;;
  fuzz) fuzz ;;
  all) native; wasm; av1; page; shell ;;
  *) echo "unknown build: $what" >&2; exit 2 ;;
esac
