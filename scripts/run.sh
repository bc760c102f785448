#!/usr/bin/env bash
# Sets everything up, builds, and starts zvdice-bot in its terminal mode.
# Extra arguments go to zvdice-bot (for example: --nick alice).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-deps.sh
cmake --preset app >/dev/null
cmake --build --preset app >/dev/null
exec build/app/zvdice-bot "$@"
