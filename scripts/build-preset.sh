#!/usr/bin/env bash
# Installs the test dependencies, then configures and builds one CMake preset.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/test-deps.sh
cmake --preset "$1"
cmake --build --preset "$1"
