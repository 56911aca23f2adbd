#!/usr/bin/env bash
# Builds the Debian package from a clean Release build and checks it:
#   - desktop-file-validate and appstreamcli validate on the files as installed,
#   - lintian on the .deb (errors fail the script; warnings are printed),
#   - the package unpacked into a scratch root (dpkg -x), the installed program started
#     offscreen with the simulated sensor: it must find the simulated adapter and load the
#     English catalogue from its installed place,
#   - the dependency on the PDF documents' fonts, the installed manual's links and the example
#     plan, and --help and --version without a display.
# Installs the packaging tools from Debian's packages when they are missing.
#
#   bash scripts/package.sh            # the .deb ends up in build/package/
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"

tools=(cmake ninja-build g++ dpkg-dev lintian desktop-file-utils appstream strace libqt6svg6)
source scripts/install_missing.sh
install_missing "${tools[@]}"
bash scripts/setup.sh >/dev/null # the build's own packages

build="$repo/build/package"
rm -rf "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIMBX_TESTS=OFF >/dev/null
ninja -C "$build" -j2
(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls "$build"/kimbx-manager_*.deb)"
echo "== package: $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
dpkg-deb --contents "$deb" | awk '{print $6}'
# The history's SQL drivers are plugins: the package names them itself.
if ! dpkg-deb -f "$deb" Depends | tr ',' '\n' | grep -qx ' *libqt6sql6-sqlite *'; then
    echo "package: does not depend on libqt6sql6-sqlite (the default history's driver)" >&2
    exit 1
fi
if ! dpkg-deb -f "$deb" Recommends | tr ',' '\n' | grep -qx ' *libqt6sql6-psql *'; then
    echo "package: does not recommend libqt6sql6-psql (a shared history's driver)" >&2
    exit 1
fi

# The certificates' fonts are read from their files, which no library dependency names.
if ! dpkg-deb -f "$deb" Depends | tr ',' '\n' | grep -qx ' *fonts-dejavu-core *'; then
    echo "package: does not depend on fonts-dejavu-core (the fonts of the PDF documents)" >&2
    exit 1
fi

root="$build/root"
dpkg -x "$deb" "$root"
echo "== the installed manual: every link names an installed file"
bash tests/docs/check_doc_links.sh --folder "$root/usr/share/doc/kimbx-manager"
echo "== KIMBX-Manager --help and --version without a display"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/KIMBX-Manager" --help |
    grep -q -- '--station PLAN.ini' ||
    { echo "package: KIMBX-Manager --help did not print its help" >&2; exit 1; }
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/KIMBX-Manager" --version
app="$root/usr/share/applications/de.quendel_electronic.kimbx_manager.desktop"
echo "== desktop-file-validate"
desktop-file-validate "$app"
echo "== appstreamcli validate"
appstreamcli validate --no-net --pedantic \
    "$root/usr/share/metainfo/de.quendel_electronic.kimbx_manager.metainfo.xml"
echo "== lintian"
set +e
lintian --tag-display-limit 0 "$deb" | tee "$build/lintian.txt"
set -e
if grep -q '^E:' "$build/lintian.txt"; then
    echo "package: lintian reports errors" >&2
    exit 1
fi

echo "== the installed program, offscreen, with the simulated sensor"
home="$build/home"
mkdir -p "$home"
chmod 700 "$home"
trace="$build/trace.txt"
set +e
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home" QT_QPA_PLATFORM=offscreen \
    KIMBX_ADAPTER=sim KIMBX_TRACE="$trace" timeout -s TERM 4 \
    strace -f -e trace=openat -o "$build/strace.txt" "$root/usr/bin/KIMBX-Manager"
status=$?
set -e
[ "$status" -eq 124 ] || { echo "package: the program ended early ($status)" >&2; exit 1; }
grep -q 'FT_CreateDeviceInfoList n=1' "$trace" ||
    { echo "package: the installed program found no simulated adapter" >&2; exit 1; }
grep -E "share/kimbx-manager/locale/en/LC_MESSAGES/default.mo\", O_RDONLY[^=]*= [0-9]+" \
    "$build/strace.txt" >/dev/null ||
    { echo "package: the installed program did not load its catalogue" >&2; exit 1; }
echo "== the installed command line, with the simulated sensor on the virtual clock"
cli_err="$build/kimbx.txt"
HOME="$home" XDG_CONFIG_HOME="$home/.config" KIMBX_CLOCK=virtual \
    "$root/usr/bin/kimbx" --sim read >/dev/null 2>"$cli_err" ||
    { cat "$cli_err"; echo "package: the installed kimbx failed" >&2; exit 1; }
grep -q 'Connected to device' "$cli_err" ||
    { cat "$cli_err"; echo "package: the installed kimbx did not load its catalogue" >&2; exit 1; }
echo "package: $deb built and checked"
