#!/usr/bin/env bash
# The IRC client plug-ins in the real clients: HexChat on a virtual display,
# against ngircd with a python3-irc player.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/test-deps.sh
scripts/apt-install.sh hexchat hexchat-dev xvfb xauth dbus ngircd python3-irc
cmake --preset release
cmake --build --preset release
ctest --preset release -R '^hexchat\.'
