#!/usr/bin/env bash
# Makes the manual's pictures from the real windows: builds the program (scripts/setup.sh) and
# runs the screenshot program offscreen against the simulated sensor, in English, into
# docs/images. Run it after a window changed and commit the pictures with the change.
set -euo pipefail
cd "$(dirname "$0")/.."
KIMBX_CONFIG=release bash scripts/setup.sh
ninja -C build/release -j2 kimbx_screenshots
QT_QPA_PLATFORM=offscreen KIMBX_SCREENSHOTS="$PWD/docs/images" build/release/bin/kimbx_screenshots
ls -1 docs/images
