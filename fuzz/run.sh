#!/usr/bin/env bash
# Builds the fuzz targets and runs them, as many at once as there are cores
# (ZVDICE_FUZZ_JOBS): fuzz/run.sh [SECONDS [TARGET...]].
# SECONDS defaults to ZVDICE_FUZZ_SECONDS or 60; the targets are the folders
# of fuzz/corpus. New inputs grow a working corpus under fuzz/corpus-work
# (ZVDICE_FUZZ_WORK), crashes land in its artifacts folder, and the script
# fails when any target fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${ZVDICE_FUZZ_SECONDS:-60}}
shift || true
work=${ZVDICE_FUZZ_WORK:-fuzz/corpus-work}
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# Longest input per target: the export needs room for names that push a
# reply to the buffer's capacity, the host's inputs for a whole read chunk,
# the IRC core for a conversation of some length.
maxLength() {
  case $1 in
    export) echo 2048 ;;
    irc_core) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

mkdir -p "$work/artifacts"

# The public IRC parser vectors (tests/third_party) seed the parser target:
# their messages, joined by CR LF behind the harness's 3-byte header, reach the
# grammar's odd corners (tag escapes, empty trailing parameters, runs of spaces).
vectors=tests/third_party/irc-parser-tests/msg-split.yaml
extraSeeds() {
  if [ "$1" != irc_parser ] || [ ! -f "$vectors" ] || ! command -v python3 >/dev/null; then return; fi
  mkdir -p "$work/irc_parser-vectors"
  python3 - "$vectors" "$work/irc_parser-vectors/msg-split" <<'PY'
import codecs, re, sys
lines = []
for line in open(sys.argv[1], encoding="utf-8"):
    match = re.match(r'\s*- input: "(.*)"\s*$', line)
    if match:
        lines.append(codecs.decode(match.group(1), "unicode_escape").encode("latin-1", "replace"))
open(sys.argv[2], "wb").write(b"\xfe\x21\x0f" + b"\r\n".join(lines))
PY
  echo "$work/irc_parser-vectors"
}
# Runs one target; its outcome goes to $work/TARGET.status.
fuzzTarget() {
  local target=$1
  local binary=build/fuzz/fuzz_$target
  local log=$work/$target.log
  mkdir -p "$work/$target"
  # One process per target, no forks: each has a core of its own at most.
  # No single allocation may exceed 64 MB, so an input that makes the code
  # allocate without bound fails.
  if "$binary" -max_total_time="$seconds" -max_len="$(maxLength "$target")" \
      -dict=fuzz/zvdice.dict -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=64 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/$target-" \
      "$work/$target" "fuzz/corpus/$target" $(extraSeeds "$target") >"$log" 2>&1; then
    echo passed >"$work/$target.status"
  else
    echo FAILED >"$work/$target.status"
  fi
}

jobs=${ZVDICE_FUZZ_JOBS:-$(nproc)}
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "=== fuzzing $target for $seconds s"
  rm -f "$work/$target.status"
  fuzzTarget "$target" &
  running=$((running + 1))
done
wait

failed=()
summary=()
for target in "${targets[@]}"; do
  log=$work/$target.log
  status=$(cat "$work/$target.status" 2>/dev/null || echo FAILED)
  if [ "$status" != passed ]; then
    failed+=("$target")
    tail -n 60 "$log"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  coverage=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*/[0-9a-zA-Z]*' "$log" | tail -n 1)
  summary+=("$target: $status, ${runs:-?} runs, ${coverage:-no coverage line} (log $log)")
done

printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}; reproducers in $work/artifacts"
  exit 1
fi
