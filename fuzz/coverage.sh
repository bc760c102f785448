#!/usr/bin/env bash
# Source coverage reached by each target's corpus, seeds and working inputs: fuzz/coverage.sh [TARGET...].
set -euo pipefail
cd "$(dirname "$0")/.."
work=${ZVDICE_FUZZ_WORK:-fuzz/corpus-work}
build=build/fuzz-coverage
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

# The code each target is there to exercise; the harness itself is left out.
sourcesOf() {
  case $1 in
    export) echo src/module ;;
    irc_parser) echo src/hostkit/irc_message.cpp ;;
    reply_splitter) echo src/hostkit/reply_splitter.cpp src/hostkit/wire_encoding.cpp src/hostkit/text_codec.cpp ;;
    irc_core) echo src/bot/irc/core ;;
  esac
}

cmake --preset fuzz -B "$build" -DZVDICE_FUZZ_COVERAGE=ON >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  rm -f "$build/$target.profraw"
  if ! LLVM_PROFILE_FILE=$build/$target.profraw "$build/fuzz_$target" -runs=0 \
      "$work/$target" "fuzz/corpus/$target" >"$build/$target.log" 2>&1; then
    echo "=== $target: an input fails, so there is no profile; see $build/$target.log"
    continue
  fi
  llvm-profdata merge -sparse -o "$build/$target.profdata" "$build/$target.profraw"
  echo "=== $target: $(find "$work/$target" "fuzz/corpus/$target" -type f | wc -l) inputs"
  # shellcheck disable=SC2046
  llvm-cov report "$build/fuzz_$target" -instr-profile="$build/$target.profdata" $(sourcesOf "$target")
done
