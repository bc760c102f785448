#!/usr/bin/env bash
# The IRC client plug-ins loaded into the real clients on the release build
# (and the module in the real ZNC bouncer), each answering a player in a
# channel on ngircd.
set -euo pipefail
cd "$(dirname "$0")/../.."
# One line per client: what its suite needs.
scripts/apt-install.sh weechat-headless weechat-plugins weechat-dev
scripts/apt-install.sh hexchat hexchat-dev xvfb xauth dbus
scripts/apt-install.sh znc znc-dev python3-irc
scripts/apt-install.sh irssi irssi-dev libglib2.0-dev tmux
# The log audit's session: the clients above record it, in time zones of their own.
scripts/apt-install.sh tzdata
scripts/build-preset.sh release
# Every client suite carries the label "clients".
python3 scripts/test_results.py ctest "$(basename "$0" .sh)" --preset release -L clients --no-tests=error
