#!/usr/bin/env bash
# The roll checker in WebAssembly: its replies against the native bot's, its
# SIMD128 search against its scalar one, and the self-contained verify.html in
# headless Chromium, opened as a file (a dropped log's audit against
# zvdice-bot verify --log's).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/test-deps.sh
scripts/apt-install.sh emscripten
scripts/web-test-tools.sh

cmake --preset wasm
cmake --build --preset wasm
cmake --preset release
cmake --build --preset release --target zvdice-bot

# Debian's emscripten finds its node modules there; another node does not look.
export NODE_PATH="$PWD/build/web-test/node_modules:/usr/share/nodejs"
# Each node script counts as one test in scripts/test.sh's summary.
record=(python3 scripts/test_results.py run "$(basename "$0" .sh)")
"${record[@]}" wasm_agrees -- timeout 300 node tests/web/wasm_agrees.js build/wasm/zvdice_verify.js \
  build/release/zvdice-bot
"${record[@]}" page_test -- timeout 300 node tests/web/page_test.js build/wasm/verify.html \
  build/release/zvdice-bot tests/web/logs
