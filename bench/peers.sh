#!/usr/bin/env bash
# Rolls the same dice with ZVdice and with the dice rollers people use today, and prints one
# Markdown table: microseconds per command (medians) and ZVdice's speed-up over each, all from
# this one run. Run by hand, not in CI: it installs Debian's rolldice and hyperfine and two npm
# dice engines (into bench/peers/node_modules), and builds the bench preset.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

command -v node >/dev/null && command -v npm >/dev/null || {
  echo "peers.sh: node and npm are needed for the npm dice engines" >&2
  exit 1
}
scripts/build-deps.sh
scripts/apt-install.sh rolldice hyperfine libbenchmark-dev
(cd bench/peers && npm install --silent --no-audit --no-fund --no-package-lock)
cmake --preset bench >/dev/null
cmake --build --preset bench --target zvdice_peer_driver >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# rolldice is a program, so one command is one process; it prints the faces of 100d6 but has no
# way to count them, and rolls 3d6 five times as "5x3d6".
hyperfine --shell=none --warmup 20 --runs 300 --style none --export-json "$work/rolldice.json" \
  '/usr/games/rolldice -s 100d6' '/usr/games/rolldice 5x3d6' >/dev/null 2>"$work/hyperfine.log"
node -e '
  const runs = JSON.parse(require("fs").readFileSync(process.argv[1])).results;
  const rolls = ["100d6 above 3 (rolled, not counted)", "3d6 five times"];
  runs.forEach((run, i) => console.log(`rolldice (one process each)\t${rolls[i]}\t${(run.median * 1e6).toFixed(3)}`));
' "$work/rolldice.json" >"$work/figures.tsv"
# Node and the driver take turns, so that a change of load on this shared machine falls on both.
for _ in $(seq "${PEERS_ROUNDS:-3}"); do
  node bench/peers/roll.js >>"$work/figures.tsv"
  build/bench/zvdice_peer_driver >>"$work/figures.tsv"
done

# The median of the rounds for each engine and roll; ZVdice's figure for a roll is the one whose
# name starts the peer's.
node -e '
  const medians = new Map();
  for (const line of require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n")) {
    const [engine, roll, us] = line.split("\t");
    const key = `${engine}\t${roll}`;
    medians.set(key, [...(medians.get(key) || []), Number(us)]);
  }
  const rows = [...medians].map(([key, values]) => {
    const [engine, roll] = key.split("\t");
    values.sort((a, b) => a - b);
    return { engine, roll, us: values[Math.floor(values.length / 2)] };
  });
  const ours = rows.filter((row) => row.engine === "ZVdice");
  console.log("| roll | engine | µs per command | ZVdice faster by |");
  console.log("|---|---|---:|---:|");
  for (const row of rows) {
    const mine = ours.find((our) => row.roll.startsWith(our.roll));
    const speedup = row.engine === "ZVdice" ? "—" : `${(row.us / mine.us).toFixed(0)}×`;
    console.log(`| ${row.roll} | ${row.engine} | ${row.us.toFixed(2)} | ${speedup} |`);
  }
' "$work/figures.tsv"
