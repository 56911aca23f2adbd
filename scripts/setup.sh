#!/usr/bin/env bash
# Installs what the project needs from Debian's packages (only what is missing) and builds
# the program in build/<config> (release, or asan with KIMBX_CONFIG=asan).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-charts-dev libgl-dev libftdi1-dev
          libcjson-dev gettext python3 libgtest-dev srecord binutils clang fonts-dejavu-core
          fonts-liberation libqt6svg6)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

config="${KIMBX_CONFIG:-release}"
case "$config" in
    release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
    asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DKIMBX_SANITIZE=ON) ;;
    *) echo "unknown configuration $config" >&2; exit 2 ;;
esac
cmake -S . -B "build/$config" -G Ninja "${flags[@]}" >/dev/null
ninja -C "build/$config" -j2
