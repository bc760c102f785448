#!/usr/bin/env bash
# Installs what the browser tests and benchmarks drive: Debian's chromium and
# node, and a pinned puppeteer-core beside the builds (in build/web-test),
# which drives that chromium and fetches no browser of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/apt-install.sh chromium fonts-noto-cjk
# Debian's node and npm, unless a node of its own (which brings npm) is there.
command -v node >/dev/null || scripts/apt-install.sh nodejs
command -v npm >/dev/null || scripts/apt-install.sh npm
tools=build/web-test
if [ ! -f "$tools/node_modules/puppeteer-core/package.json" ]; then
  mkdir -p "$tools"
  echo '{"private": true}' >"$tools/package.json"
  (cd "$tools" && PUPPETEER_SKIP_DOWNLOAD=1 timeout 600 npm install --no-package-lock --no-audit \
    --no-fund puppeteer-core@23.9.0)
fi
