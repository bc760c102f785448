#!/usr/bin/env bash
# The packages a user installs: the Debian package built, checked by lintian,
# installed, used from its installed files only and purged without a trace;
# then the Windows zip's file list and its DLL's export and import tables.
set -euo pipefail
cd "$(dirname "$0")/../.."
source=$PWD
scripts/build-deps.sh
scripts/apt-install.sh scdoc lintian systemd man-db dpkg-dev file unzip \
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
# Every chat client's headers, so the package holds every plug-in; ZNC, irssi
# and tmux to load the installed ones.
scripts/apt-install.sh weechat-dev hexchat-dev znc znc-dev irssi irssi-dev libglib2.0-dev tmux \
  pkg-config

failed=0
fail() { echo "FAIL: $*"; failed=1; }
export DEBIAN_FRONTEND=noninteractive
apt_get=(apt-get -o DPkg::Lock::Timeout=600 -y -qq)
[ "$(id -u)" -eq 0 ] || apt_get=(sudo "${apt_get[@]}")
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

# --- Debian package ---------------------------------------------------------
# The release configuration in a tree of its own, with Debian's hardening flags
# and the /usr prefix the package installs to.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
buildflag() { dpkg-buildflags --get "$1"; }
cmake --preset release -B build/package -DZVDICE_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  "-DCMAKE_CXX_FLAGS=$(buildflag CXXFLAGS) $(buildflag CPPFLAGS)" \
  "-DCMAKE_C_FLAGS=$(buildflag CFLAGS) $(buildflag CPPFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(buildflag LDFLAGS)" "-DCMAKE_MODULE_LINKER_FLAGS=$(buildflag LDFLAGS)"
cmake --build build/package -j2
rm -f build/package/zvdice_*.deb
(cd build/package && cpack -G DEB)
deb=$(ls "$source"/build/package/zvdice_*_*.deb)
echo "package: $deb"

lintian --fail-on error,warning "$deb" || fail "lintian reports errors or warnings"

# Minimal images tell dpkg to drop manual pages; let ours through while the
# package is installed.
man_include=/etc/dpkg/dpkg.cfg.d/zz-zvdice-test-man
cleanup() {
  if dpkg-query -W -f='${Status}' zvdice 2>/dev/null | grep -q 'installed'; then
    "${apt_get[@]}" purge zvdice >/dev/null || true
  fi
  "${as_root[@]}" rm -f "$man_include"
}
trap cleanup EXIT
if grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
  printf 'path-include=/usr/share/man/man1/zvdice-bot.1.gz\npath-include=/usr/share/man/man7/zvdice.7.gz\n' |
    "${as_root[@]}" tee "$man_include" >/dev/null
fi

(cd build/package && "${apt_get[@]}" install ./"$(basename "$deb")")
mapfile -t installed < <(dpkg-query -L zvdice)

# From here on only installed files, run from outside the source tree.
cd /
version=$(zvdice-bot --version) || fail "zvdice-bot --version failed"
echo "$version"
grep -qx 'module: /usr/lib/zvdice/ZVdice.so' <<<"$version" ||
  fail "--version does not name the installed module"
grep -qx 'reply capacity: 1024 bytes' <<<"$version" || fail "--version shows no reply capacity of 1024"

expected='NOTICE #table :player -> [1][2][2][5][6] = 2ダメージ'
replayed=$(zvdice-bot replay --at 1000000000 --nick player --target '#table' '#ZVdamage 5 3') ||
  fail "replay failed"
[ "$replayed" = "$expected" ] || fail "replay printed '$replayed', not '$expected'"

# The installed HTTP server rolls with the installed module (bash's /dev/tcp
# for a client: nothing more to install).
api_log=$(mktemp)
zvdice-bot api --listen 127.0.0.1:0 2>"$api_log" &
api_pid=$!
for _ in $(seq 50); do grep -q 'listening on' "$api_log" && break; sleep 0.1; done
api_port=$(grep -oE 'listening on http://127\.0\.0\.1:[0-9]+' "$api_log" | grep -oE '[0-9]+$' || true)
answer=$(exec 3<>"/dev/tcp/127.0.0.1/${api_port:-1}" &&
  printf 'GET /v2/game_system/ZVdice/roll?command=%%23ZVmake1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' >&3 &&
  cat <&3) || true
kill "$api_pid" && wait "$api_pid" || fail "zvdice-bot api did not stop cleanly on SIGTERM"
grep -q '所持金' <<<"$answer" || fail "the installed zvdice-bot api did not roll: $(cat "$api_log")"
rm -f "$api_log"

[ "$(man -w zvdice-bot)" = /usr/share/man/man1/zvdice-bot.1.gz ] || fail "man -w zvdice-bot"
[ "$(man -w 7 zvdice)" = /usr/share/man/man7/zvdice.7.gz ] || fail "man -w 7 zvdice"

# Each chat client's plug-in in the folder its client loads plug-ins from.
plugin_folders=(
  "$(pkg-config --variable=libdir weechat)/weechat/plugins/zvdice.so"
  "$(pkg-config --variable=hexchatlibdir hexchat-plugin)/zvdice-hexchat.so"
  "$(pkg-config --variable=moddir znc)/zvdice.so"
  "$(pkg-config --variable=irssimoduledir irssi-1)/libzvdice.so"
)
for plugin in "${plugin_folders[@]}"; do
  [ -f "$plugin" ] && printf '%s\n' "${installed[@]}" | grep -qx "$plugin" ||
    fail "the package holds no $plugin"
done

# The installed irssi and ZNC modules, loaded by name, find the installed
# ZVdice module. irssi runs in a private tmux server; ZNC (which would wait
# for second thoughts as root) as nobody, with the module loaded for its one
# user and for that user's network: ZNC starts only when both load, and says
# what the network's found.
clients=$(mktemp -d)
chmod 755 "$clients"
printf '/log open %s/irssi.log ALL\n/load zvdice\n/zvdice status\n' "$clients" >"$clients/startup"
tmux -S "$clients/tmux.sock" -f /dev/null new-session -d -x 150 -y 40 "irssi --home=$clients"
for _ in $(seq 150); do grep -qs 'zvdice: module: ' "$clients/irssi.log" && break; sleep 0.1; done
tmux -S "$clients/tmux.sock" kill-server || true
grep -q 'zvdice: module: /usr/lib/zvdice/ZVdice.so' "$clients/irssi.log" ||
  fail "irssi's /zvdice status names no /usr/lib/zvdice/ZVdice.so: $(cat "$clients/irssi.log")"
mkdir -p "$clients/znc/configs"
salt=zvdicesalt
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'Version = 1.8.2\n<Listener l>\n\tHost = 127.0.0.1\n\tPort = %s\n\tSSL = false\n</Listener>\n<User u>\n\tAdmin = true\n\tLoadModule = zvdice\n\t<Pass password>\n\t\tMethod = sha256\n\t\tHash = %s\n\t\tSalt = %s\n\t</Pass>\n\t<Network n>\n\t\tLoadModule = zvdice\n\t</Network>\n</User>\n' \
  "$port" "$(printf 'unused%s' "$salt" | sha256sum | cut -d' ' -f1)" "$salt" \
  >"$clients/znc/configs/znc.conf"
chmod -R a+rwX "$clients/znc"
as_nobody=()
[ "$(id -u)" -eq 0 ] && as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
timeout 20 "${as_nobody[@]}" znc --datadir "$clients/znc" --foreground --no-color \
  >"$clients/znc.out" 2>&1 &
znc_pid=$!
loaded='network module \[zvdice\]\.\.\. /usr/lib/zvdice/ZVdice.so '
for _ in $(seq 150); do grep -qs 'Staying open' "$clients/znc.out" && break; sleep 0.1; done
kill "$znc_pid" 2>/dev/null || true
wait "$znc_pid" || true
grep -q 'Staying open' "$clients/znc.out" && grep -q "$loaded" "$clients/znc.out" ||
  fail "ZNC's zvdice module did not load /usr/lib/zvdice/ZVdice.so: $(cat "$clients/znc.out")"
rm -rf "$clients"

unit=/usr/lib/systemd/system/zvdice-bot@.service
# verify checks the unit's syntax, its program and the pages it names.
systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
# An instance as systemctl enable would run it; the figure is out of 10.
security=$(systemd-analyze security --offline=true --threshold=20 zvdice-bot@test.service) ||
  fail "systemd-analyze security rates the unit above 2.0"
grep 'Overall exposure level' <<<"$security" || fail "systemd-analyze security gave no figure"

# The API's unit: the same checks, and installed but not enabled.
api_unit=/usr/lib/systemd/system/zvdice-api.service
systemd-analyze verify "$api_unit" || fail "systemd-analyze verify $api_unit"
security=$(systemd-analyze security --offline=true --threshold=20 zvdice-api.service) ||
  fail "systemd-analyze security rates zvdice-api.service above 2.0"
grep 'Overall exposure level' <<<"$security" || fail "systemd-analyze security gave no figure"
[ "$(systemctl is-enabled zvdice-api.service 2>/dev/null || true)" != enabled ] ||
  fail "zvdice-api.service was enabled by the installation"
[ -f /usr/share/doc/zvdice/zvdice-api.ini ] && [ -f /usr/share/doc/zvdice/api.md ] ||
  fail "the API's sample settings or its guide are not installed"

cd "$source"
"${apt_get[@]}" purge zvdice
for path in "${installed[@]}"; do
  # Directories the package shares with others (/usr/share/doc) stay.
  if [ -e "$path" ] && { [ ! -d "$path" ] || [ -z "$(dpkg-query -S "$path" 2>/dev/null)" ]; }; then
    fail "$path is left after the purge"
  fi
done

# --- Windows zip --------------------------------------------------------------
cmake --preset windows
cmake --build --preset windows
rm -f build/windows/ZVdice-*-win64.zip
(cd build/windows && cpack -G ZIP)
zip=$(ls build/windows/ZVdice-*-win64.zip)
top=$(basename "$zip" .zip)
expected_files=("$top/LICENSE" "$top/README-windows.txt" "$top/ZVdice.dll" "$top/zvdice.h")
[ -e build/windows/zvdice-hexchat.dll ] && expected_files+=("$top/zvdice-hexchat.dll")
listed=$(unzip -Z1 "$zip" | grep -v '/$' | LC_ALL=C sort)
wanted=$(printf '%s\n' "${expected_files[@]}" | LC_ALL=C sort)
echo "zip: ${listed//$'\n'/ }"
[ "$listed" = "$wanted" ] || fail "the zip holds ${listed//$'\n'/ }, not ${wanted//$'\n'/ }"

unpacked=$(mktemp -d)
trap 'cleanup; rm -rf "$unpacked"' EXIT
unzip -q "$zip" -d "$unpacked"
bash tests/windows/check_dll_tables.sh x86_64-w64-mingw32-objdump "$unpacked/$top/ZVdice.dll" \
  ZVdice lstrcpyA || fail "the zipped ZVdice.dll's tables"
if [ -f "$unpacked/$top/zvdice-hexchat.dll" ]; then
  bash tests/windows/check_dll_tables.sh x86_64-w64-mingw32-objdump \
    "$unpacked/$top/zvdice-hexchat.dll" \
    "hexchat_plugin_deinit hexchat_plugin_get_info hexchat_plugin_init" LoadLibraryW ||
    fail "the zipped zvdice-hexchat.dll's tables"
fi

[ $failed -eq 0 ] && echo "packages as required"
exit $failed
