#!/usr/bin/env bash
# Sets up, builds and starts KIMBX-Manager with the simulated sensor
# (KIMBX_ADAPTER=usb for real adapters).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export KIMBX_ADAPTER="${KIMBX_ADAPTER:-sim}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display found: set DISPLAY (or run under xvfb-run) to see the window." >&2
fi
exec build/release/bin/KIMBX-Manager
