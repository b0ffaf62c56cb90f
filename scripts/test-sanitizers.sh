#!/bin/bash
# Builds everything again with sanitizers (clang; the JUCE modules included, so that overflows and
# races inside the framework's hand-over between threads are seen too) and runs the tests there:
#   address   AddressSanitizer, LeakSanitizer and UBSan over what scripts/test.sh runs: the host
#             tests (the real window included), and in the test VM the port tests and the program
#             driven as a user drives it;
#   thread    ThreadSanitizer over the host tests (the incoming MIDI monitor and its hand-over to
#             the message thread) and the port tests with the real input thread, in the test VM.
# (The stress tests stay out: ten times slower, the flood would outlast its own limits.)
# Any finding fails the run; the reports are printed at the end.
#   usage: scripts/test-sanitizers.sh [address|thread]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)

jobs=$(nproc)
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread)

# This test measures the process's peak resident size while a 1 GiB file loads. The sanitizers'
# shadow memory and allocators change that figure (their realloc always moves the block, so the
# peak doubles), so it means nothing here; the normal run keeps it.
memory_test='BadFiles.GigabyteOfZerosLoadsWithNoMessagesInMemoryTheSizeOfTheFile'

# LLVM 14's sanitizer runtimes cannot map their shadow memory under the strongest address
# randomisation some newer kernels use (vm.mmap_rnd_bits = 32); without randomisation they always
# can. Inherited by every program the tests start.
norandom=(setarch "$(uname -m)" -R)

configure() { # build-dir sanitizers
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DVIRIDA_SANITIZERS="$2" -DVIRIDA_BUILD_BENCHMARKS=OFF -DBUILD_TESTING=ON > /dev/null
}

# Reports go to files under the build folder (which the test VM shares) rather than to stderr, so
# that a finding in a process whose exit code or output no test looks at still counts.
reports=
fresh_reports() { # build-dir
    reports=$root/$1/sanitizer-reports
    rm -rf "$reports"
    mkdir -p "$reports"
}

check_reports() {
    local found=0 file
    for file in "$reports"/*; do
        [ -e "$file" ] || continue
        found=1
        echo "---- $file"
        cat "$file"
    done
    return "$found"
}

run_address() {
    echo "== AddressSanitizer + UBSan: build"
    configure build-asan "address;undefined"
    cmake --build build-asan -j "$jobs"

    fresh_reports build-asan
    export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/report"
    export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$reports/report"

    local status=0
    echo "== AddressSanitizer + UBSan: host tests"
    "${norandom[@]}" ctest --test-dir build-asan --output-on-failure -j "$jobs" -L host -E "^$memory_test\$" ||
        status=1
    # update_road_in_vm checks the pacing against the clock (one message about every 100 ms), which
    # the instrumented program in the emulated machine cannot keep; the port tests check the same
    # transmission by its order and content. The runner's own test has no program of ours in it.
    echo "== AddressSanitizer + UBSan: tests in the test VM"
    ctest --test-dir build-asan --output-on-failure -L vm -E '^(update_road_in_vm|vm_runner_falls_back_and_gives_up)$' ||
        status=1
    unset ASAN_OPTIONS UBSAN_OPTIONS

    check_reports || { echo "AddressSanitizer / UBSan reported the findings above"; status=1; }
    return "$status"
}

run_thread() {
    echo "== ThreadSanitizer: build"
    configure build-tsan thread
    cmake --build build-tsan -j "$jobs" --target virida_tests virida_port_tests

    fresh_reports build-tsan
    export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:log_path=$reports/report"

    local status=0
    echo "== ThreadSanitizer: host tests"
    "${norandom[@]}" build-tsan/tests/virida_tests --gtest_color=no --gtest_filter="-$memory_test" || status=1
    echo "== ThreadSanitizer: port tests (in the test VM)"
    tests/vm/run-in-vm.sh --timeout 1200 "${norandom[@]}" build-tsan/tests/virida_port_tests \
        --gtest_color=no --gtest_filter='-Stress.*' || status=1
    unset TSAN_OPTIONS

    check_reports || { echo "ThreadSanitizer reported the findings above"; status=1; }
    return "$status"
}

for kind in "${kinds[@]}"; do
    case $kind in
        address) run_address ;;
        thread) run_thread ;;
        *) echo "unknown sanitizer run: $kind (address or thread)" >&2; exit 2 ;;
    esac
done
