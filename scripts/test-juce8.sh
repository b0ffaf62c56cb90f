#!/bin/bash
# Builds the program against upstream JUCE 8 and runs its tests: the host tests (the window test
# included) on this machine, then in the test VM the host tests again, the port tests and the
# update driven end to end through the program's window. (The VM runner's own test does not involve
# the program, and the long stress tests run with the JUCE 7 build only.) JUCE 8 comes from
# ../shared/third_party/juce-8.0.12.tar.xz next to the project folder and is installed once into
# build-juce8/juce, not into the system; the program is built in build-juce8/app. Without the
# archive it says so and does nothing.
#   usage: scripts/test-juce8.sh
set -euo pipefail
cd "$(dirname "$0")/.."

version=8.0.12
archive=../shared/third_party/juce-$version.tar.xz
juce=build-juce8/juce
app=build-juce8/app

if [ ! -f "$archive" ]; then
    echo "== JUCE 8 steps skipped: $archive is not there (it comes with CI's checkout)"
    exit 0
fi

jobs=$(nproc)

# Only what the program links: JUCE's CMake build gives juceaide and the module sources.
if [ ! -f "$juce/installed" ]; then
    echo "== Installing JUCE $version into $juce"
    rm -rf "$juce"
    mkdir -p "$juce/source"
    tar -xJf "$archive" -C "$juce/source"
    cmake -S "$juce/source" -B "$juce/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_INSTALL_PREFIX="$PWD/$juce/install" -DCMAKE_INSTALL_MESSAGE=NEVER
    cmake --build "$juce/build" -j "$jobs"
    cmake --install "$juce/build"
    touch "$juce/installed"
fi

echo "== Building against JUCE $version"
cmake -S . -B "$app" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIRIDA_BUILD_BENCHMARKS=OFF \
      -DJUCE_DIR="$PWD/$juce/install/lib/cmake/JUCE-$version"
cmake --build "$app" -j "$jobs" --target DiradR4ViridaUpdater virida_tests virida_port_tests

echo "== Host tests with JUCE $version"
ctest --test-dir "$app" --output-on-failure --no-tests=error -j "$jobs" -L host

echo "== Host tests, tests with real MIDI ports and the update end to end with JUCE $version (in the test VM)"
ctest --test-dir "$app" --output-on-failure --no-tests=error -L vm \
      -R '^(host_tests_in_vm|port_tests_in_vm|update_road_in_vm)$'
