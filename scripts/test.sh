#!/bin/bash
# Installs what is missing, builds, and runs every test: first the host tests, then the tests
# that need real MIDI ports, inside a virtual machine with the ALSA sequencer, then the same
# program built against upstream JUCE 8 and for Windows.
#   usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --tests

jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"

echo "== Host tests"
ctest --test-dir build --output-on-failure -j "$jobs" -L 'host|packaging'

echo "== Tests with real MIDI ports (in the test VM)"
ctest --test-dir build --output-on-failure -L vm

echo "== Stress tests: floods, connect cycles, a pedal that stops reading (in the test VM)"
ctest --test-dir build --output-on-failure -L stress

# The same tests again with sanitizers, the splitting rule under a fuzzer, and the host tests under
# Valgrind; each script prints its own "== ..." headers.
scripts/test-sanitizers.sh
scripts/test-fuzz.sh
scripts/test-valgrind.sh

# The app, the host tests (on this machine and in the test VM), the port tests and the update end to
# end again against upstream JUCE 8, and the Windows program cross-built against upstream JUCE 7 and
# run under Wine. Both take their JUCE from an archive next to the project folder, and say in one
# line that they skipped their steps where it is not there.
scripts/test-juce8.sh
scripts/test-windows.sh
