#!/usr/bin/env bash
# CPU per answered command of zvdice-bot irc beside Limnoria on one ngircd on loopback
# (see bench/irc_load/irc_load.py). ROUNDS="RUNS x ROUNDS" (default "5 x 3"); further
# arguments go to the driver.
#   cmake --preset release && cmake --build --preset release --target zvdice-bot ZVdice
#   bench/irc_load.sh [--json bench/results/irc_load.json]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
"$root/scripts/apt-install.sh" ngircd limnoria
bot="${BOT:-$root/build/release/zvdice-bot}"
[ -x "$bot" ] || { echo "no $bot: build the release preset first" >&2; exit 1; }
rounds="${ROUNDS:-5 x 3}"
read -r runs _ per_run <<<"${rounds//x/ x }"
exec python3 "$here/irc_load/irc_load.py" --bot "$bot" --runs "$runs" --rounds "${per_run:-3}" "$@"
