# Sourced by the scripts that run Windows programs under Wine: finds Wine and
# makes it headless and private. Usage: . wine_env.sh WINEPREFIX
# Afterwards: "$wine" PROGRAM ARGS..., and windows_path PATH for arguments.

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
export WINEPREFIX=$(realpath -m "$1")
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
# The Wine server outlives the program by a few seconds; nothing of the test
# may be left running.
trap '"$wineserver" -k 2>/dev/null || true' EXIT

# Wine maps the drive Z: to the Linux root.
windows_path() { local path; path=$(realpath "$1"); echo "Z:${path//\//\\}"; }
