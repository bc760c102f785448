#!/usr/bin/env bash
# Instructions the zvdice-bot api server runs per request on each path,
# counted by Valgrind's callgrind (user space only) while wrk asks it over
# kept-alive connections: unlike rates and CPU times, the count does not move
# with the load the machine's neighbours put on its shared cores, so it shows
# what a change to the roll path saves. Prints a Markdown table. Run by hand,
# not in CI.
# Usage: bench/api_instructions.sh   (PRESET=release SECONDS_PER_RUN=8
#                                     BIN=path/to/zvdice-bot)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${SECONDS_PER_RUN:-8}
preset=${PRESET:-release}

scripts/build-deps.sh >/dev/null
scripts/apt-install.sh wrk valgrind >/dev/null
if [ -z "${BIN:-}" ]; then
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target zvdice-bot ZVdice >/dev/null
  BIN=build/$preset/zvdice-bot
fi
ulimit -n 8192

work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

counted_lua=$root/bench/counted.lua  # the same requests as bench/api.sh

declare -A paths=(
  [version]=/v2/version
  [damage]=/v2/game_system/ZVdice/roll?command=%23ZVdamage5,
  [abilities]=/v2/game_system/ZVdice/roll?command=%23ZVmake1%20
  [common]=/v2/game_system/ZVdice/roll?command=2D6
)
order=(version damage abilities common)
declare -A counts=()
for name in "${order[@]}"; do
  log=$work/$name.log
  valgrind --tool=callgrind --callgrind-out-file="$work/$name.out" "$BIN" api \
    --listen 127.0.0.1:0 --rate-limit 0 --max-connections 2000 \
    --max-connections-per-address 2000 2>"$log" &
  server=$!
  port=
  for _ in $(seq 300); do
    port=$(grep -oE 'listening on http://127\.0\.0\.1:[0-9]+' "$log" | grep -oE '[0-9]+$' || true)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "bench/api_instructions.sh: the server did not start" >&2; cat "$log" >&2; exit 1; }
  # Few connections: the server runs some 50 times slower under callgrind.
  wrk -t1 -c8 -d"${seconds}s" -s "$counted_lua" "http://127.0.0.1:$port${paths[$name]}" >"$work/wrk"
  kill "$server" && wait "$server" || true
  server=
  requests=$(awk '/requests in/ {print $1}' "$work/wrk")
  total=$(callgrind_annotate "$work/$name.out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  # Start-up and shut-down are counted too: a few million instructions,
  # well under 1% of a run.
  counts[$name]=$(awk -v t="$total" -v r="$requests" 'BEGIN {printf "%.0f", t / r}')
done

echo "| path | instructions per request | ÷ \`/v2/version\` |"
echo "|---|---:|---:|"
for name in "${order[@]}"; do
  printf '| %s | %s | %.2f |\n' "$name" "${counts[$name]}" \
    "$(awk -v a="${counts[$name]}" -v b="${counts[version]}" 'BEGIN {print a / b}')"
done
