#!/usr/bin/env bash
# The whole suite again under the address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build-deps.sh
scripts/apt-install.sh googletest libgtest-dev faketime
cmake --preset asan
cmake --build --preset asan
ctest --preset asan
