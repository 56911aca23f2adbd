#!/usr/bin/env bash
# Installs what the project needs from Debian's packages (only what is missing) and builds
# the program in build/<config> (release; asan or tsan with KIMBX_CONFIG=asan or tsan).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-charts-dev libgl-dev libftdi1-dev
          libcjson-dev gettext python3 libgtest-dev srecord binutils clang libclang-rt-dev
          fonts-dejavu-core fonts-liberation libqt6svg6 locales libqt6sql6-sqlite libqt6sql6-psql
          postgresql poppler-utils)
source scripts/install_missing.sh
install_missing "${packages[@]}"

config="${KIMBX_CONFIG:-release}"
case "$config" in
    release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
    asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DKIMBX_SANITIZE=ON) ;;
    tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIMBX_TSAN=ON) ;;
    *) echo "unknown configuration $config" >&2; exit 2 ;;
esac
cmake -S . -B "build/$config" -G Ninja "${flags[@]}" >/dev/null
ninja -C "build/$config" -j2
