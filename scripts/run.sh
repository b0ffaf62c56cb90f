#!/bin/bash
# Installs what is missing, builds a release build and opens the program's window.
#   usage: scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVIRIDA_BUILD_BENCHMARKS=OFF
cmake --build build-release --target DiradR4ViridaUpdater

if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
    echo "No X display to open the window on (DISPLAY='${DISPLAY:-}'): run this from a desktop session." >&2
    exit 1
fi

exec build-release/DiradR4ViridaUpdater
