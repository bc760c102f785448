#!/usr/bin/env bash
# Runs zvdice_dll_probe.exe under Wine against ZVdice.dll and checks every
# recorded call against the Linux build with zvdice_reply_check.
# Usage: run_under_wine.sh WINEPREFIX zvdice_dll_probe.exe ZVdice.dll zvdice_reply_check
set -euo pipefail
prefix=$1
probe=$2
dll=$3
check=$4

# Debian's wine64 package keeps its loader out of PATH.
find_wine_program() {
  command -v "$1" && return
  [ -x "/usr/lib/wine/$1" ] && echo "/usr/lib/wine/$1"
}
wine=$(find_wine_program wine64 || find_wine_program wine || true)
wineserver=$(find_wine_program wineserver64 || find_wine_program wineserver || true)
if [ -z "$wine" ] || [ -z "$wineserver" ]; then
  echo "FAIL: Wine is not installed (Debian package wine64)"
  exit 1
fi

# Headless and private: a prefix inside the build tree, no debug chatter, no
# display, and no offer to install Mono or Gecko while the prefix is created.
export WINEPREFIX=$(realpath -m "$prefix")
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
# The Wine server outlives the program by a few seconds; nothing of the test
# may be left running.
trap '"$wineserver" -k 2>/dev/null || true' EXIT

# Wine maps the drive Z: to the Linux root.
windows_path() { local path; path=$(realpath "$1"); echo "Z:${path//\//\\}"; }

output=$(dirname "$check")/dll_probe_output.txt
probe_status=0
"$wine" "$probe" "$(windows_path "$dll")" >"$output" || probe_status=$?
# The cases the probe did record are checked even when it failed.
check_status=0
"$check" <"$output" || check_status=$?
[ $probe_status -eq 0 ] || echo "FAIL: zvdice_dll_probe.exe exited with status $probe_status"
[ $probe_status -eq 0 ] && [ $check_status -eq 0 ]
