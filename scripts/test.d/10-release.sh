#!/usr/bin/env bash
# The whole suite on the release build.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build-preset.sh release
# The client plug-ins have a stage of their own (50-clients).
python3 scripts/test_results.py ctest "$(basename "$0" .sh)" --preset release -LE clients
