#!/usr/bin/env bash
# The whole suite again under the address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build-preset.sh asan
ctest --preset asan
