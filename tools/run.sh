#!/usr/bin/env bash
# Sets up and builds everything; serving the page with the test computer comes with the testbed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
bash tools/build.sh all
if [ -f testbed/run.mjs ]; then
  exec node testbed/run.mjs "$@"
fi
echo "built:"
ls -l source/norvo-os-remote-control/core/*.wasm build/wasm/*.wasm
