#!/usr/bin/env bash
# The roll checker's figures for BENCHMARKS.md, each set measured side by
# side in one run: Google Benchmark of each engine on one thread, hyperfine of
# zvdice-bot verify (one core per engine on the same window, a year's window,
# a 500-roll log), and the page in headless Chromium beside the native search.
# Needs the bench, release and wasm builds and build/web-test's puppeteer-core
# (scripts/test.d/55-web.sh makes the last two).
set -euo pipefail
cd "$(dirname "$0")/.."
results=bench/results
bot=build/release/zvdice-bot
log=$(mktemp --suffix=.weechatlog)
trap 'rm -f "$log"' EXIT

build/bench/zvdice_verify_bench --benchmark_repetitions=10 --benchmark_min_time=0.2 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out=$results/verify_bench.json --benchmark_out_format=json

bench/make_session_log.py "$bot" 500 "$log"
claim="--nick player --target '#table' --message '#ZVdamage 5 3' --reply '[1][2][2][5][6] = 2ダメージ' --around 1000000000"
hyperfine -N --warmup 1 --runs 10 --export-json $results/verify_hyperfine_search.json \
  "taskset -c 0 $bot verify $claim --window 1000000 --engine scalar" \
  "taskset -c 0 $bot verify $claim --window 1000000 --engine avx2" \
  "taskset -c 0 $bot verify $claim --window 1000000 --engine avx512" \
  "$bot verify $claim --window 15768000" \
  "$bot verify --log $log --time-zone UTC --window 600"

NODE_PATH="$PWD/build/web-test/node_modules" node bench/web/page_vs_native.js \
  build/wasm/verify.html "$bot" 11 1000000 | tee $results/verify_page.txt
