#!/bin/bash
# Runs the host tests (virida_tests, from the normal build in build/) under Valgrind's memcheck:
# any invalid read or write, use of an uninitialised value, bad free, or definitely lost block
# fails the run.
#   usage: scripts/test-valgrind.sh
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== Valgrind memcheck over the host tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc)" --target virida_tests

valgrind --tool=memcheck --error-exitcode=1 \
    --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
    --num-callers=40 \
    build/tests/virida_tests --gtest_color=no
