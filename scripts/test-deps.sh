#!/usr/bin/env bash
# Installs what the CTest suite needs beyond the build: test libraries, the
# clock-freezing preload, and the IRC servers and client the bot is tested with.
set -euo pipefail
"$(dirname "$0")/build-deps.sh"
"$(dirname "$0")/apt-install.sh" googletest libgtest-dev faketime libyaml-cpp-dev openssl \
  ngircd inspircd atheme-services gsasl znc python3 python3-irc \
  python3-prometheus-client
