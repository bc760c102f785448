#!/usr/bin/env bash
# Bounded fuzz runs of every target (ZVDICE_FUZZ_SECONDS each, 60 by default); a crash fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build-deps.sh
scripts/apt-install.sh clang libclang-rt-14-dev
exec fuzz/run.sh "${ZVDICE_FUZZ_SECONDS:-60}"
