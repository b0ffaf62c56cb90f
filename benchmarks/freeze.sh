#!/bin/bash
# Input events and the 100 ms pace while a pedal talks into a long log
# (benchmarks/FreezeBenchmark.cpp): first with the component alone, then with a report written
# every tick as a transmission does, then the same two with the component in a window on a
# private X server (Xvfb + openbox), where the pane is also repainted.
#   usage: benchmarks/freeze.sh BENCHMARK_PROGRAM [SECONDS [LINES...]]
set -euo pipefail
program=$(realpath "${1:?usage: freeze.sh BENCHMARK_PROGRAM [SECONDS [LINES...]]}")
shift
cd "$(dirname "$0")/.."

"$program" "$@"
"$program" --ticks "$@"

source tests/e2e/xsession.sh
start_x_session
"$program" --window "$@"
"$program" --window --ticks "$@"
