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

# This test measures the process's peak resident size while a 1 GiB file loads: under memcheck,
# whose realloc always moves the block and whose shadow memory counts too, that figure means
# nothing; the normal run keeps it.
memory_test='BadFiles.GigabyteOfZerosLoadsWithNoMessagesInMemoryTheSizeOfTheFile'

# Valgrind runs one thread at a time; --fair-sched hands the turns round in order, so that the
# framework's timer thread gets its turn as soon as it is due, as the status tests expect.
valgrind --tool=memcheck --error-exitcode=1 \
    --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
    --num-callers=40 --fair-sched=yes \
    build/tests/virida_tests --gtest_color=no --gtest_filter="-$memory_test"
