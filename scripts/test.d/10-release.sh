#!/usr/bin/env bash
# The whole suite on the release build.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build-preset.sh release
ctest --preset release
