#!/usr/bin/env bash
# ZVdice.dll and the HexChat plug-in cross-built with MinGW-w64: their export
# and import tables, and their answers under Wine compared byte for byte with
# the Linux build.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build-deps.sh
scripts/apt-install.sh g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 hexchat-dev
cmake --preset windows
cmake --build --preset windows
# The checks run on Linux, in a native build of their own.
cmake -S tests/windows -B build/windows-check -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/windows-check -j2
python3 scripts/test_results.py ctest "$(basename "$0" .sh)" --test-dir build/windows-check --output-on-failure
