#!/usr/bin/env bash
# zvdice-bot api under Debian's wrk, on loopback: rolls per second over
# kept-alive connections against GET /v2/version on the same server in the
# same run (rounds interleaved, medians), latency percentiles at a fixed rate
# (paced by wrk's Lua delay()), and the server's peak RSS with 1,000 open
# connections; and rolls per second with metrics on (--metrics, every request
# counted) against off, two servers in the same run, rounds interleaved.
# Prints Markdown tables. Run by hand, not in CI.
# Usage: bench/api.sh   (ROUNDS=9 SECONDS_PER_RUN=3 THREADS="1 2" RATE=5000
#                        PRESET=app PARTS="rolls latency memory metrics")
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
rounds=${ROUNDS:-9}
seconds=${SECONDS_PER_RUN:-3}
thread_counts=${THREADS:-1 2}
rate=${RATE:-5000}
connections=${CONNECTIONS:-32}

scripts/build-deps.sh >/dev/null
scripts/apt-install.sh wrk >/dev/null
preset=${PRESET:-app}
parts=" ${PARTS:-rolls latency memory metrics} "
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target zvdice-bot ZVdice >/dev/null
ulimit -n 8192

work=$(mktemp -d)
server=
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "## Conditions"
echo
echo "- $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "- load before: $(cut -d' ' -f1-3 /proc/loadavg); busiest other processes:" \
  "$(ps -eo pcpu=,comm= --sort=-pcpu | head -4 | awk '{printf "%s %s%%, ", $2, $1}')"
echo "- wrk $(wrk -v 2>&1 | head -1 | awk '{print $2}'), one wrk thread, $connections kept-alive" \
  "connections, ${seconds} s a run, $rounds rounds interleaved; the server logs every roll to a file"
echo

# Starts a server (threads as given, then any further options); sets
# $server and $port.
start_server() {
  local threads=$1
  shift
  local log=$work/api-$threads-$#.log
  "build/$preset/zvdice-bot" api --listen 127.0.0.1:0 --rate-limit 0 --max-connections 2000 \
    --max-connections-per-address 2000 --threads "$threads" "$@" 2>"$log" &
  server=$!
  servers+=("$server")
  port=
  for _ in $(seq 100); do
    port=$(grep -oE 'listening on http://127\.0\.0\.1:[0-9]+' "$log" | grep -oE '[0-9]+$' || true)
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "bench/api.sh: the server did not start" >&2
  cat "$log" >&2
  exit 1
}

stop_server() {
  kill "$server" && wait "$server" || true
  server=
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

declare -A paths=(
  [version]=/v2/version
  [damage]=/v2/game_system/ZVdice/roll?command=%23ZVdamage5,
  [abilities]=/v2/game_system/ZVdice/roll?command=%23ZVmake1%20
  [common]=/v2/game_system/ZVdice/roll?command=2D6
  [chat]=/v2/game_system/ZVdice/roll?command=hello
)
order=(version damage abilities common chat)

counted_lua=$root/bench/counted.lua  # a command of its own for every request
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

if [[ $parts == *" rolls "* ]]; then
# One server per thread count, all running; every round asks each of them
# for each path in turn, so that a change of load on this shared machine
# falls on all figures alike.
declare -A ports=() pids=()
for threads in $thread_counts; do
  start_server "$threads"
  ports[$threads]=$port
  pids[$threads]=$server
  wrk -t1 -c"$connections" -d1s "http://127.0.0.1:$port/v2/version" >/dev/null  # warm-up
done
# Besides the rate, which the machine's load moves, the server's own CPU
# time per request (µs), which the load moves much less.
for _ in $(seq "$rounds"); do
  for threads in $thread_counts; do
    for name in "${order[@]}"; do
      before=$(cpu_ticks "${pids[$threads]}")
      wrk -t1 -c"$connections" -d"${seconds}s" -s "$counted_lua" \
        "http://127.0.0.1:${ports[$threads]}${paths[$name]}" >"$work/out"
      after=$(cpu_ticks "${pids[$threads]}")
      awk '/Requests\/sec/ {print $2}' "$work/out" >>"$work/$threads-$name"
      awk -v t="$ticks" -v d="$((after - before))" '/requests in/ {print d / t * 1e6 / $1}' \
        "$work/out" >>"$work/$threads-$name-cpu"
    done
  done
done
for pid in "${servers[@]}"; do kill "$pid" && wait "$pid" || true; done
servers=()
server=

declare -A cpu=()
echo "## Requests per second (median of $rounds)"
echo
echo "| server threads | GET /v2/version | #ZVdamage5,N | #ZVmake1 | 2D6 | chat (400) | damage ÷ version | abilities ÷ version | 2D6 ÷ version |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for threads in $thread_counts; do
  declare -A rps=()
  for name in "${order[@]}"; do rps[$name]=$(median <"$work/$threads-$name"); done
  for name in "${order[@]}"; do cpu[$threads-$name]=$(median <"$work/$threads-$name-cpu"); done
  printf '| %s | %.0f | %.0f | %.0f | %.0f | %.0f | %.2f | %.2f | %.2f |\n' "$threads" \
    "${rps[version]}" "${rps[damage]}" "${rps[abilities]}" "${rps[common]}" "${rps[chat]}" \
    "$(echo "${rps[damage]} / ${rps[version]}" | bc -l)" \
    "$(echo "${rps[abilities]} / ${rps[version]}" | bc -l)" \
    "$(echo "${rps[common]} / ${rps[version]}" | bc -l)"
done
echo
echo "Each round's damage ÷ version, by server threads:"
for threads in $thread_counts; do
  echo "- $threads: $(paste -d/ "$work/$threads-damage" "$work/$threads-version" | bc -l |
    awk '{printf "%.2f ", $1}')"
done
echo
echo "## Server CPU time per request (µs, median of $rounds)"
echo
echo "| server threads | GET /v2/version | #ZVdamage5,N | #ZVmake1 | 2D6 | chat (400) | version ÷ damage | version ÷ abilities | version ÷ 2D6 |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for threads in $thread_counts; do
  printf '| %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.2f | %.2f | %.2f |\n' "$threads" \
    "${cpu[$threads-version]}" "${cpu[$threads-damage]}" "${cpu[$threads-abilities]}" \
    "${cpu[$threads-common]}" "${cpu[$threads-chat]}" \
    "$(echo "${cpu[$threads-version]} / ${cpu[$threads-damage]}" | bc -l)" \
    "$(echo "${cpu[$threads-version]} / ${cpu[$threads-abilities]}" | bc -l)" \
    "$(echo "${cpu[$threads-version]} / ${cpu[$threads-common]}" | bc -l)"
done
echo
fi

# Each connection waits so long before its next request that all of them
# together ask for $rate a second: well below what the server can do, so
# the figures are its answer time, not a queue.
if [[ $parts == *" latency "* ]]; then
cat >"$work/pace.lua" <<LUA
local pause = $connections * 1000 / $rate
function delay() return pause end
LUA
cat "$work/pace.lua" "$counted_lua" >"$work/pace-counted.lua"
echo "## Latency at a fixed rate ($rate rolls a second asked, one server thread)"
echo
echo "| command | rate reached | p50 | p75 | p90 | p99 | max |"
echo "|---|---:|---:|---:|---:|---:|---:|"
start_server 1
for name in version damage abilities common; do
  pace=$work/pace-counted.lua
  out=$(wrk -t1 -c"$connections" -d10s --latency -s "$pace" \
    "http://127.0.0.1:$port${paths[$name]}")
  percentile() { awk -v p="$1" '$1 == p {print $2}' <<<"$out"; }
  printf '| %s | %.0f/s | %s | %s | %s | %s | %s |\n' "$name" \
    "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" "$(percentile 50%)" "$(percentile 75%)" \
    "$(percentile 90%)" "$(percentile 99%)" "$(awk '/Latency/ && !/Distribution/ {print $4; exit}' <<<"$out")"
done
stop_server
echo
fi

if [[ $parts == *" memory "* ]]; then
echo "## Memory with 1,000 open connections (one server thread)"
echo
start_server 1
rss() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$server/status"; }
idle=$(rss VmRSS)
wrk -t1 -c1000 -d10s -s "$counted_lua" "http://127.0.0.1:$port${paths[damage]}" >"$work/thousand" &
load=$!
sleep 5
during=$(rss VmRSS)
open=$(ls "/proc/$server/fd" | wc -l)
wait "$load"
peak=$(rss VmHWM)
echo "| measure | KiB |"
echo "|---|---:|"
echo "| RSS at start | $idle |"
echo "| RSS with 1,000 connections rolling ($open descriptors open) | $during |"
echo "| peak RSS (VmHWM) over the run | $peak |"
echo
echo "$(awk '/Requests\/sec/ {printf "%.0f", $2}' "$work/thousand") rolls a second over the 1,000 connections."
stop_server
fi

if [[ $parts == *" metrics "* ]]; then
# Two one-thread servers, metrics off and on (every request counted by
# endpoint, status and duration, every module call by command word), asked
# in turn each round for the same roll.
start_server 1
off=$port
off_pid=$server
start_server 1 --metrics
on=$port
on_pid=$server
# Besides the rate, which the machine's load moves a lot, each server's own
# CPU time per request: what the counting costs, whatever else runs.
requests() { awk '/requests in/ {print $1}'; }
for side in off on; do
  p=$off
  [ "$side" = on ] && p=$on
  wrk -t1 -c"$connections" -d1s -s "$counted_lua" "http://127.0.0.1:$p${paths[damage]}" |
    requests >>"$work/metrics-$side-count"
done
for _ in $(seq "$rounds"); do
  for side in off on; do
    p=$off
    [ "$side" = on ] && p=$on
    wrk -t1 -c"$connections" -d"${seconds}s" -s "$counted_lua" \
      "http://127.0.0.1:$p${paths[damage]}" >"$work/out"
    awk '/Requests\/sec/ {print $2}' "$work/out" >>"$work/metrics-$side"
    requests <"$work/out" >>"$work/metrics-$side-count"
  done
done
counted=$(curl -s "http://127.0.0.1:$on/metrics" | awk '$1 == "zvdice_module_calls_total" {print $2}')
cpu_us() {  # µs of the process's CPU time per request it served
  local served
  served=$(paste -sd+ "$2" | bc)
  awk -v t="$ticks" -v n="$served" '{print ($14 + $15) / t * 1e6 / n}' "/proc/$1/stat"
}
off_cpu=$(cpu_us "$off_pid" "$work/metrics-off-count")
on_cpu=$(cpu_us "$on_pid" "$work/metrics-on-count")
for pid in "${servers[@]}"; do kill "$pid" && wait "$pid" || true; done
servers=()
echo "## Metrics on and off (#ZVdamage5,3, one server thread, median of $rounds)"
echo
off_rps=$(median <"$work/metrics-off")
on_rps=$(median <"$work/metrics-on")
echo "| metrics | rolls per second | server CPU per roll |"
echo "|---|---:|---:|"
printf '| off | %.0f | %.1f µs |\n| on (--metrics) | %.0f | %.1f µs |\n' "$off_rps" "$off_cpu" \
  "$on_rps" "$on_cpu"
echo
paste -d/ "$work/metrics-on" "$work/metrics-off" | bc -l >"$work/metrics-ratio"
printf 'on ÷ off, of the medians: %.3f; median of the rounds'"'"' own ratios: %.3f; CPU per roll on ÷ off: %.3f; each round: %s\n' \
  "$(echo "$on_rps / $off_rps" | bc -l)" "$(median <"$work/metrics-ratio")" \
  "$(echo "$on_cpu / $off_cpu" | bc -l)" "$(awk '{printf "%.3f ", $1}' "$work/metrics-ratio")"
echo "The server with metrics counted $counted module calls."
fi
