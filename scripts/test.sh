#!/usr/bin/env bash
# Sets everything up and runs every test: each stage in scripts/test.d installs
# what it needs, builds its preset and starts the servers it uses. Each stage's
# tests land in build/test-results (JUnit files); the end lists, per stage, how
# many tests ran and were skipped and why, and a skip that
# tests/allowed_skips.txt does not name fails its stage.
set -uo pipefail
cd "$(dirname "$0")/.."
export ZVDICE_TEST_RESULTS=$PWD/build/test-results
mkdir -p "$ZVDICE_TEST_RESULTS"
passed=0
failed=0
failed_stages=()
stages=()
times=()
for stage in scripts/test.d/*.sh; do
  name=$(basename "$stage" .sh)
  stages+=("$name")
  rm -f "$ZVDICE_TEST_RESULTS/$name".xml "$ZVDICE_TEST_RESULTS/$name".*.xml
  echo "=== stage $name"
  start=$SECONDS
  ok=true
  bash "$stage" || ok=false
  if ! python3 scripts/test_results.py check "$name" >/dev/null; then
    echo "=== stage $name: a skip that tests/allowed_skips.txt does not name (listed below)"
    ok=false
  fi
  if $ok; then
    passed=$((passed + 1))
    echo "=== stage $name passed ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1))
    failed_stages+=("$name")
    echo "=== stage $name FAILED ($((SECONDS - start)) s)"
  fi
  times+=("$name: $((SECONDS - start)) s")
done
echo "=== tests per stage"
python3 scripts/test_results.py summary "${stages[@]}"
echo "=== time per stage"
printf '%s\n' "${times[@]}"
[ $failed -eq 0 ] || echo "failed stages: ${failed_stages[*]}"
echo "stages: $passed passed, $failed failed"
[ $failed -eq 0 ]
