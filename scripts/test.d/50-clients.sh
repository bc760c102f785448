#!/usr/bin/env bash
# The IRC client plug-ins loaded into the real clients on the release build,
# each answering a player in a channel on ngircd.
set -euo pipefail
cd "$(dirname "$0")/../.."
# One line per client: what its suite needs.
scripts/apt-install.sh weechat-headless weechat-plugins weechat-dev
scripts/apt-install.sh hexchat hexchat-dev xvfb xauth dbus
# The log audit's session: these clients (with the two above) record it.
scripts/apt-install.sh irssi tmux znc tzdata
scripts/build-preset.sh release
# Every client suite carries the label "clients".
ctest --preset release -L clients --no-tests=error
