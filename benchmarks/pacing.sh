#!/bin/bash
# Pacing at the pedal: the program's component (benchmarks/PacingBenchmark.cpp) sends MESSAGES
# SysEx messages of 64 bytes to the sequencer port "VirMIDI N-0" of a virtual MIDI card, while
# `amidi -d -T monotonic` on the card's raw port hw:N,0 stamps each arrival. Prints the intervals
# between arrivals (median, 99th percentile, maximum; ideal 100 ms) and the drift: arrival of
# message k against (k - 1) x 100 ms after the first.
# Runs directly where the ALSA sequencer and a snd-virmidi card are present (on a desktop:
# `sudo modprobe snd-virmidi`), else inside the test VM (tests/vm/run-in-vm.sh); --direct or --vm
# forces one. ARRIVALS keeps amidi's output (in the VM, only a file inside the project survives).
#   usage: benchmarks/pacing.sh [--direct|--vm] PROGRAM [MESSAGES [ARRIVALS]]
set -euo pipefail

mode=auto
case ${1:-} in
    --direct | --vm) mode=${1#--}; shift ;;
esac
usage="usage: pacing.sh [--direct|--vm] PROGRAM [MESSAGES [ARRIVALS]]"
program=$(realpath "${1:?$usage}")
messages=${2:-600}
arrivals=${3:+$(realpath -m "$3")}

virmidi_card() { sed -n 's/^ *\([0-9]*\) \[VirMIDI.*/\1/p' /proc/asound/cards 2>/dev/null | head -1 || true; }

if [ "$mode" = auto ]; then
    mode=vm
    [ -e /dev/snd/seq ] && [ -n "$(virmidi_card)" ] && mode=direct
fi

if [ "$mode" = vm ]; then
    echo "(in the test VM: software emulation, an upper bound on jitter)"
    cd "$(dirname "$0")/.."
    exec tests/vm/run-in-vm.sh --timeout $((messages / 5 + 600)) \
        "$PWD/benchmarks/pacing.sh" --direct "$program" "$messages" ${arrivals:+"$arrivals"}
fi

card=$(virmidi_card)
[ -n "$card" ] || { echo "pacing: no VirMIDI card (sudo modprobe snd-virmidi)" >&2; exit 1; }
if [ -z "$arrivals" ]; then
    arrivals=$(mktemp)
    trap 'rm -f "$arrivals"' EXIT
fi

# The pedal: stamps each arrival with the kernel's monotonic time.
amidi -p "hw:$card,0" -d -T monotonic > "$arrivals" 2>&1 &
pedal=$!
for _ in $(seq 100); do
    grep -q "/dev/snd/midiC${card}D0" <<<"$(ls -l /proc/$pedal/fd 2>/dev/null)" && break
    sleep 0.1
done
kill -0 "$pedal" 2>/dev/null || { cat "$arrivals" >&2; echo "pacing: amidi could not open hw:$card,0" >&2; exit 1; }

status=0
"$program" "VirMIDI $card-0" "$messages" 64 || status=$?
sleep 0.5
kill "$pedal" 2>/dev/null || true
wait "$pedal" || true
[ "$status" = 0 ] || { echo "pacing: the sending side failed ($status)" >&2; exit 1; }

# Each line of amidi's dump reads "SECONDS.NANOSECONDS) F0...F7"; a message arrives with the
# stamp of the line that holds its F0.
/usr/bin/python3 - "$arrivals" "$messages" <<'EOF'
import re, sys

times = []
for line in open(sys.argv[1]):
    match = re.match(r"\s*(\d+\.\d+)\)\s*([0-9A-Fa-f]*)", line)
    if match:
        data = match.group(2).upper()
        times += [float(match.group(1))] * sum(data[i:i + 2] == "F0" for i in range(0, len(data), 2))

expected = int(sys.argv[2])
if len(times) != expected:
    sys.exit(f"pacing: {len(times)} of {expected} messages arrived")

ms = lambda seconds: f"{seconds * 1000:.2f} ms"
intervals = sorted(b - a for a, b in zip(times, times[1:]))
offsets = [t - times[0] - k * 0.1 for k, t in enumerate(times)]
print(f"{len(times)} messages of 64 bytes, arrivals stamped by amidi")
print(f"  interval, median           {ms(intervals[len(intervals) // 2])}")
print(f"  interval, 99th percentile  {ms(intervals[-(-99 * len(intervals) // 100) - 1])}")
print(f"  interval, maximum          {ms(intervals[-1])}")
print(f"  interval, minimum          {ms(intervals[0])}")
print(f"  drift at message {len(times)}        {ms(offsets[-1])} (arrival against {len(times) - 1} x 100 ms after the first)")
print(f"  largest offset             {ms(max(offsets, key=abs))}")
EOF
