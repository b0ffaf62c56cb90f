#!/bin/bash
# Fuzzes the SysEx splitting rule (tests/fuzz/SplitFuzzer.cpp, libFuzzer with ASan and UBSan) for a
# fixed number of inputs, starting from the seeds in tests/fuzz/corpus. Shares the sanitizer build
# folder of scripts/test-sanitizers.sh, so the JUCE modules are compiled once for both.
#   usage: scripts/test-fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== Fuzzing the SysEx splitting rule"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVIRIDA_SANITIZERS="address;undefined" -DVIRIDA_BUILD_BENCHMARKS=OFF -DBUILD_TESTING=ON > /dev/null
cmake --build build-asan -j "$(nproc)" --target virida_split_fuzzer
setarch "$(uname -m)" -R ctest --test-dir build-asan --output-on-failure -L fuzz
grep -hE '^Done [0-9]+ runs' build-asan/Testing/Temporary/LastTest.log
