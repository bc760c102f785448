#!/usr/bin/env bash
# Reads a DLL's export and import tables: exactly the exports named, imports
# from Windows system DLLs only, and the KERNEL32.dll functions named among
# them (ZVdice.dll: the one export ZVdice, the reply copied by lstrcpyA).
# Usage: check_dll_tables.sh OBJDUMP DLL "EXPORT..." [KERNEL32-FUNCTION...]
set -euo pipefail
objdump=$1
dll=$2
expected_exports=$3
shift 3
tables=$("$objdump" -p "$dll")

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The lines after "[Ordinal/Name Pointer] Table" name the exports.
exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {names = 1; next}
               names && /^\t\[/ {print $NF; next}
               names {names = 0}' <<<"$tables")
echo "exports: ${exports//$'\n'/ }"
[ "${exports//$'\n'/ }" = "$expected_exports" ] || fail "exports must be exactly $expected_exports"

imports=$(awk '/^\tDLL Name:/ {print $3}' <<<"$tables")
echo "imports: ${imports//$'\n'/ }"
# The C runtime of MinGW-w64 is the system's msvcrt.dll; anything else would
# be a DLL that a Windows host does not have.
while read -r name; do
  case "${name,,}" in
    kernel32.dll | msvcrt.dll) ;;
    *) fail "imports $name, which is not a Windows system DLL" ;;
  esac
done <<<"$imports"
grep -qix 'KERNEL32.dll' <<<"$imports" || fail "does not import KERNEL32.dll"

kernel32_functions=$(awk '/^\tDLL Name:/ {in_kernel32 = (tolower($3) == "kernel32.dll"); next}
                          in_kernel32 && NF == 3 {print $3}' <<<"$tables")
for function in "$@"; do
  grep -qx "$function" <<<"$kernel32_functions" || fail "does not import $function from KERNEL32.dll"
done

[ $failed -eq 0 ] && echo "export and import tables as required"
exit $failed
