#!/usr/bin/env bash
# The whole suite under ThreadSanitizer, for the tests where threads call the plug-in at once.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build-preset.sh tsan
# TSan's shadow memory does not fit every randomised address layout (kernels
# with 32 bits of mmap randomness); run without randomisation where allowed.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "${norandom[@]}" python3 scripts/test_results.py ctest "$(basename "$0" .sh)" --preset tsan
