#!/bin/bash
# Installs the Debian 12 packages that building (and, with --tests, testing) the program needs.
# Does nothing when they are all there already; otherwise runs apt-get, through sudo when not root.
#   usage: scripts/install-deps.sh [--tests | --windows]
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    juce-modules-source
    libx11-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev libxcomposite-dev libxrender-dev
    libfreetype-dev libasound2-dev libpng-dev libjpeg-dev
    # JUCE 8's graphics module also needs fontconfig.
    libfontconfig1-dev
    x11-utils
)

if [ "${1:-}" = "--tests" ]; then
    packages+=(
        googletest libgtest-dev libbenchmark-dev
        xvfb xauth openbox xdotool xclip imagemagick
        alsa-utils qemu-system-x86 busybox-static cpio xz-utils zstd kmod
        binutils-mingw-w64-x86-64 gcc-mingw-w64-x86-64-posix python3 python3-pefile desktop-file-utils
        clang libclang-rt-14-dev llvm valgrind
    )
fi

# The Windows program: cross-built with MinGW-w64 (scripts/build-windows.sh) and run under Wine.
if [ "${1:-}" = "--windows" ]; then
    packages=(
        cmake ninja-build xz-utils
        g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
    )
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
