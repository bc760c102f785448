#!/usr/bin/env bash
# Runs a Windows test program under Wine against a DLL (zvdice_dll_probe.exe
# against ZVdice.dll, zvdice_hexchat_host.exe against zvdice-hexchat.dll) and
# checks what it recorded against the Linux build with a Linux checker.
# Usage: run_under_wine.sh WINEPREFIX PROGRAM.exe DLL|- CHECKER
set -euo pipefail
prefix=$1
probe=$2
dll=$3
check=$4

. "$(dirname "$0")/wine_env.sh" "$prefix"

output=$(dirname "$check")/$(basename "$probe" .exe)_output.txt
probe_status=0
probe_arguments=()
[ "$dll" = "-" ] || probe_arguments=("$(windows_path "$dll")")
"$wine" "$probe" "${probe_arguments[@]}" >"$output" || probe_status=$?
# The cases the probe did record are checked even when it failed.
check_status=0
"$check" <"$output" || check_status=$?
[ $probe_status -eq 0 ] || echo "FAIL: $(basename "$probe") exited with status $probe_status"
[ $probe_status -eq 0 ] && [ $check_status -eq 0 ]
