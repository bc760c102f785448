#!/usr/bin/env bash
# The Windows HexChat plug-in without a usable ZVdice.dll beside it, under
# Wine: with none, and with a DLL of that name that exports no ZVdice. Each
# time the plug-in must load, say what is wrong in the window and stay silent.
# Usage: hexchat_missing_module.sh WINEPREFIX zvdice_hexchat_host.exe zvdice-hexchat.dll WORKDIR
set -euo pipefail
prefix=$1
host=$2
plugin=$3
workdir=$4

. "$(dirname "$0")/wine_env.sh" "$prefix"

failed=0
run_case() {
  local name=$1 expected=$2 status=0
  "$wine" "$host" "$(windows_path "$workdir/zvdice-hexchat.dll")" --expect-message "$expected" \
    >"$workdir/host_output.txt" || status=$?
  if [ $status -eq 0 ]; then
    echo "ok   $name"
  else
    echo "FAIL $name: status $status, the window should have said \"$expected\""
    cat "$workdir/host_output.txt"
    failed=1
  fi
}

rm -rf "$workdir"
mkdir -p "$workdir"
cp "$plugin" "$workdir/"
run_case "no ZVdice.dll" "module not found"
# Any DLL without the export will do: the plug-in itself, under the module's name.
cp "$plugin" "$workdir/ZVdice.dll"
run_case "ZVdice.dll without the export" "exports no ZVdice"
exit $failed
