#!/usr/bin/env bash
# Fails when a tracked script, test or CMake file reads ../shared: a clone
# elsewhere has no such folder, and third-party fixtures live in tests/third_party.
set -uo pipefail
cd "$(dirname "$0")/.."
if git grep -n -F '../shared' -- . ':(exclude)*.md' ":(exclude)scripts/$(basename "$0")"; then
  echo "these files read ../shared; copy the fixture into tests/third_party instead" >&2
  exit 1
fi
echo "no tracked file reads ../shared"
