#!/usr/bin/env bash
# The whole suite on the release build.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build-deps.sh
scripts/apt-install.sh googletest libgtest-dev faketime
cmake --preset release
cmake --build --preset release
ctest --preset release
