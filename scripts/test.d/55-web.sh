#!/usr/bin/env bash
# The roll checker in WebAssembly: its replies against the native bot's, its
# SIMD128 search against its scalar one, and the self-contained verify.html in
# headless Chromium, opened as a file (a dropped log's audit against
# zvdice-bot verify --log's).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/test-deps.sh
scripts/apt-install.sh emscripten chromium
# Debian's node and npm, unless a node of its own (which brings npm) is there.
command -v node >/dev/null || scripts/apt-install.sh nodejs
command -v npm >/dev/null || scripts/apt-install.sh npm

cmake --preset wasm
cmake --build --preset wasm
cmake --preset release
cmake --build --preset release --target zvdice-bot

# puppeteer-core, pinned, beside the build: it drives Debian's chromium and
# fetches no browser of its own.
tools=build/web-test
if [ ! -f "$tools/node_modules/puppeteer-core/package.json" ]; then
  mkdir -p "$tools"
  echo '{"private": true}' >"$tools/package.json"
  (cd "$tools" && PUPPETEER_SKIP_DOWNLOAD=1 timeout 600 npm install --no-package-lock --no-audit \
    --no-fund puppeteer-core@23.9.0)
fi

# Debian's emscripten finds its node modules there; another node does not look.
export NODE_PATH="$PWD/$tools/node_modules:/usr/share/nodejs"
timeout 300 node tests/web/wasm_agrees.js build/wasm/zvdice_verify.js build/release/zvdice-bot
timeout 300 node tests/web/page_test.js build/wasm/verify.html build/release/zvdice-bot tests/web/logs
