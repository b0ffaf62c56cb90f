#!/bin/bash
# Cross-builds the Windows program, DiradR4ViridaUpdater.exe, with MinGW-w64 against upstream
# JUCE 7 (Debian's JUCE package builds for Linux only). Installs the MinGW and Wine packages when
# they are missing, extracts JUCE 7.0.12 once into build-windows/juce, and prints the path of the
# .exe as its last line.
#   usage: scripts/build-windows.sh
# Environment:
#   VIRIDA_JUCE_SOURCE_DIR  a JUCE 7 source tree to build against instead of the archive
#   VIRIDA_JUCE_ARCHIVE     the JUCE 7.0.12 archive (default ../shared/third_party/juce-7.0.12.tar.xz
#                           beside this checkout)
#   BUILD_JOBS              parallel compile jobs (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

juce_sha256=c0a21b86873172868febdf6d7ece986fde3c7cb62b7c10ca4bb1b72e6a59bca2
archive=${VIRIDA_JUCE_ARCHIVE:-$repo/../shared/third_party/juce-7.0.12.tar.xz}
out=$repo/build-windows
jobs=${BUILD_JOBS:-$(nproc)}

scripts/install-deps.sh --windows >&2

if [ -n "${VIRIDA_JUCE_SOURCE_DIR:-}" ]; then
    juce=$(cd "$VIRIDA_JUCE_SOURCE_DIR" && pwd)
    [ -f "$juce/modules/juce_core/juce_core.h" ] || { echo "no JUCE tree in $juce" >&2; exit 1; }
else
    juce=$out/juce
    # Extracted once; the stamp names the archive's checksum, so a half-extracted tree (an
    # interrupted run) is extracted again.
    if [ "$(cat "$juce/.extracted" 2>/dev/null)" != "$juce_sha256" ]; then
        [ -f "$archive" ] || { echo "JUCE 7.0.12 archive not found: $archive" >&2; exit 1; }
        echo "$juce_sha256  $archive" | sha256sum --check --quiet >&2 \
            || { echo "$archive is not upstream JUCE 7.0.12" >&2; exit 1; }
        rm -rf "$juce"
        mkdir -p "$juce"
        tar -xJf "$archive" -C "$juce"
        echo "$juce_sha256" >"$juce/.extracted"
    fi
fi

# -static: the .exe then needs no MinGW runtime DLLs beside it, only Windows' own.
cmake -S "$repo" -B "$out/build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_EXE_LINKER_FLAGS=-static \
      -DVIRIDA_JUCE_SOURCE_DIR="$juce" \
      -DBUILD_TESTING=OFF \
      -DVIRIDA_BUILD_BENCHMARKS=OFF >&2
cmake --build "$out/build" -j "$jobs" --target DiradR4ViridaUpdater >&2

echo "$out/build/DiradR4ViridaUpdater.exe"
