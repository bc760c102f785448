#!/usr/bin/env bash
# Sets everything up and runs every test: each stage in scripts/test.d installs
# what it needs, builds its preset and starts the servers it uses.
set -uo pipefail
cd "$(dirname "$0")/.."
passed=0
failed=0
failed_stages=()
for stage in scripts/test.d/*.sh; do
  name=$(basename "$stage" .sh)
  echo "=== stage $name"
  start=$SECONDS
  if bash "$stage"; then
    passed=$((passed + 1))
    echo "=== stage $name passed ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1))
    failed_stages+=("$name")
    echo "=== stage $name FAILED ($((SECONDS - start)) s)"
  fi
done
[ $failed -eq 0 ] || echo "failed stages: ${failed_stages[*]}"
echo "stages: $passed passed, $failed failed"
[ $failed -eq 0 ]
