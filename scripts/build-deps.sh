#!/usr/bin/env bash
# Installs what building the module and zvdice-bot needs.
set -euo pipefail
"$(dirname "$0")/apt-install.sh" build-essential cmake libboost-dev libboost-program-options-dev \
  libssl-dev nlohmann-json3-dev
