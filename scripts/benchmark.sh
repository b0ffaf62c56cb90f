#!/bin/bash
# Builds a release build with the benchmarks and prints the performance figures: splitting and
# loading against their baselines, the log pane's cost per line, the program's start-up,
# idle CPU and memory against an empty JUCE window, and the pacing of a transmission at a virtual
# pedal. docs/performance.md explains them. About five minutes after the build (half of it the
# pacing run, in the test VM where this machine has no MIDI ports); not part of the test command.
#   usage: scripts/benchmark.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -x scripts/install-deps.sh ]; then
    scripts/install-deps.sh --tests
fi

build=build-release-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVIRIDA_BUILD_BENCHMARKS=ON
cmake --build "$build" -j "$(nproc)"

results=$build/results
mkdir -p "$results"

echo "== Machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"

# Splitting and loading compare with their baselines: three repetitions each, interleaved at
# random, their medians taken.
side_by_side=(--benchmark_repetitions=3 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true)

run() {
    local name=$1
    shift
    echo "== $name"
    "$build/benchmarks/virida_${name}_benchmarks" "$@" \
        --benchmark_out="$results/$name.json" --benchmark_out_format=json
}

run split --benchmark_min_time=0.2 "${side_by_side[@]}"
run load --benchmark_min_time=0.5 "${side_by_side[@]}"
run log # a fixed, small number of appends per level

echo
python3 benchmarks/summarise.py "$results/split.json" "$results/load.json" "$results/log.json"

# How long an input event (a click) waits while the pedal sends 50 logged lines a second into a
# long log, and whether the 100 ms timer keeps time meanwhile: about two minutes.
echo
benchmarks/freeze.sh "$build/benchmarks/virida_freeze_benchmark" 10

echo
benchmarks/desktop_figures.sh "$build/DiradR4ViridaUpdater" "$build/benchmarks/virida_empty_window" 30 5

# 600 messages to a snd-virmidi port, timed on arrival; inside the test VM unless this machine
# has the ALSA sequencer and a VirMIDI card.
echo
benchmarks/pacing.sh "$build/benchmarks/virida_pacing_benchmark" 600 "$results/pacing-arrivals.txt"
