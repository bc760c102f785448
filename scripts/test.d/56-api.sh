#!/usr/bin/env bash
# zvdice-bot api under a real web tabletop: a production build of a
# Udonarium-family page, served on loopback with the server as its dice
# server, typed into in headless Chromium (driven by a pinned puppeteer-core).
# Every roll it shows must be the server's text, which replay gives for the
# answer's second; the secret roll shows as secret; chat brings no dice.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/test-deps.sh
scripts/apt-install.sh python3
scripts/web-test-tools.sh

# The page stays as built where it lies (tests/third_party/udonarium); a copy
# of it gets its configuration.
client=${ZVDICE_WEB_TABLETOP:-$PWD/tests/third_party/udonarium/app}
if [ ! -f "$client/index.html" ]; then
  echo "56-api: no web tabletop build at $client (ZVDICE_WEB_TABLETOP names another)" >&2
  exit 1
fi

cmake --preset release
cmake --build --preset release --target zvdice-bot

work=build/api-test
rm -rf "$work"
mkdir -p "$work"
cp -r "$client" "$work/tabletop"

pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait' EXIT
# Port 0 takes a free port; each server says which.
await_port() {
  local log=$1 pattern=$2 port=
  for _ in $(seq 100); do
    port=$(grep -oE "$pattern" "$log" | grep -oE '[0-9]+$' | head -1 || true)
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.1
  done
  echo "56-api: no port in $log:" >&2
  cat "$log" >&2
  return 1
}

# The defaults a user gets, the rate limit included.
build/release/zvdice-bot api --listen 127.0.0.1:0 2>"$work/api.log" &
pids+=($!)
api_port=$(await_port "$work/api.log" 'listening on http://127\.0\.0\.1:[0-9]+')
cat >"$work/tabletop/assets/config.yaml" <<CONFIG
backend:
  mode: skyway2023
  url: http://127.0.0.1:$api_port/backend/   # keeps its peer-to-peer attempt on loopback
webrtc:
  key: ''
dice:
  url: http://127.0.0.1:$api_port
  api: 2
CONFIG

python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/tabletop" >"$work/web.log" 2>&1 &
pids+=($!)
web_port=$(await_port "$work/web.log" 'port [0-9]+')

# The node script counts as one test in scripts/test.sh's summary.
NODE_PATH="$PWD/build/web-test/node_modules" \
  python3 scripts/test_results.py run "$(basename "$0" .sh)" udonarium_test -- \
  timeout 300 node tests/bot/api/udonarium_test.js \
  "http://127.0.0.1:$web_port/" "http://127.0.0.1:$api_port" build/release/zvdice-bot
