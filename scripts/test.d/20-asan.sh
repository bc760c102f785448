#!/usr/bin/env bash
# The whole suite again under the address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build-preset.sh asan
python3 scripts/test_results.py ctest "$(basename "$0" .sh)" --preset asan
