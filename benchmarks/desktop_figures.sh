#!/bin/bash
# The program against an empty JUCE window of the same build, each a real window in an X session
# (Xvfb with openbox): start-up time from launch until the window is mapped (median of several
# starts, the two taking turns), then CPU time while both sit idle side by side, and their peak
# resident memory just before they close.
#   usage: benchmarks/desktop_figures.sh PROGRAM EMPTY_WINDOW [IDLE_SECONDS] [STARTS]
set -u
program=${1:?usage: desktop_figures.sh PROGRAM EMPTY_WINDOW [IDLE_SECONDS] [STARTS]}
empty=${2:?usage: desktop_figures.sh PROGRAM EMPTY_WINDOW [IDLE_SECONDS] [STARTS]}
idle_seconds=${3:-30}
starts=${4:-5}

program_title="DIRAD R4 VIRIDA Updater"
empty_title="Empty JUCE Window"

. "$(dirname "$0")/../tests/e2e/xsession.sh"

started=() # the programs this script started and has not yet seen end
stop_started() { for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done; }

start_x_session
trap 'stop_started; stop_x_session' EXIT

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

visible_window() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1; }

# CPU time of a process so far, in ms: utime + stime (clock ticks) from /proc/PID/stat.
cpu_ms() {
    local fields
    read -ra fields <<<"$(sed 's/^.*) //' "/proc/$1/stat")"
    echo $(( (fields[11] + fields[12]) * 1000 / $(getconf CLK_TCK) ))
}

# The same to the microsecond: the run time of each of its threads from /proc/PID/task/*/schedstat.
cpu_us() { cat /proc/"$1"/task/*/schedstat | awk '{ sum += $1 } END { printf "%d", sum / 1000 }'; }

# launch PATH TITLE: starts the program, waits until its window is mapped; sets PID, WINDOW,
# STARTUP_MS (launch to mapped, polled every few milliseconds) and STARTUP_CPU_MS (its CPU time
# by then).
launch() {
    local path=$1 title=$2 begin deadline
    begin=$(now_ms)
    "$path" >/dev/null 2>&1 &
    PID=$!
    started+=("$PID")
    deadline=$(( begin + 30000 ))
    WINDOW=
    until WINDOW=$(visible_window "$title") && [ -n "$WINDOW" ]; do
        [ "$(now_ms)" -lt "$deadline" ] || fail "no window '$title' within 30 s"
        sleep 0.005
    done
    STARTUP_MS=$(( $(now_ms) - begin ))
    STARTUP_CPU_MS=$(cpu_ms "$PID")
}

# close WINDOW PID: the close request a user makes (Alt+F4 through the window manager).
close() {
    local deadline=$(( $(date +%s) + 10 ))
    xdotool windowactivate --sync "$1" key --clearmodifiers alt+F4 2>/dev/null
    while kill -0 "$2" 2>/dev/null; do
        if [ "$(date +%s)" -ge "$deadline" ]; then kill "$2"; break; fi
        sleep 0.05
    done
    wait "$2" 2>/dev/null
    local still=() pid
    for pid in "${started[@]}"; do [ "$pid" = "$2" ] || still+=("$pid"); done
    started=("${still[@]}")
}

peak_rss_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Start-up, the two taking turns.
program_starts=() empty_starts=() program_start_cpus=() empty_start_cpus=()
for _ in $(seq "$starts"); do
    launch "$program" "$program_title"
    program_starts+=("$STARTUP_MS") program_start_cpus+=("$STARTUP_CPU_MS")
    close "$WINDOW" "$PID"
    launch "$empty" "$empty_title"
    empty_starts+=("$STARTUP_MS") empty_start_cpus+=("$STARTUP_CPU_MS")
    close "$WINDOW" "$PID"
done

# Idle, side by side: from 2 s after both windows are mapped (their first paint done).
launch "$program" "$program_title"; program_pid=$PID program_window=$WINDOW
launch "$empty" "$empty_title";     empty_pid=$PID   empty_window=$WINDOW
sleep 2

program_cpu0=$(cpu_ms "$program_pid") program_us0=$(cpu_us "$program_pid")
empty_cpu0=$(cpu_ms "$empty_pid")     empty_us0=$(cpu_us "$empty_pid")
sleep "$idle_seconds"
program_cpu1=$(cpu_ms "$program_pid") program_us1=$(cpu_us "$program_pid")
empty_cpu1=$(cpu_ms "$empty_pid")     empty_us1=$(cpu_us "$empty_pid")
program_rss=$(peak_rss_kb "$program_pid")
empty_rss=$(peak_rss_kb "$empty_pid")

close "$program_window" "$program_pid"
close "$empty_window" "$empty_pid"

program_start=$(printf '%s\n' "${program_starts[@]}" | median)
empty_start=$(printf '%s\n' "${empty_starts[@]}" | median)
program_start_cpu=$(printf '%s\n' "${program_start_cpus[@]}" | median)
empty_start_cpu=$(printf '%s\n' "${empty_start_cpus[@]}" | median)

row() { printf '%-36s %14s %14s %8s\n' "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "== Desktop: the program against an empty JUCE window (Xvfb + openbox)"
row "" "program" "empty window" "ratio"
row "start-up to mapped window, median ms" "$program_start" "$empty_start" "$(ratio "$program_start" "$empty_start")"
row "CPU while idle ${idle_seconds} s, ms (utime+stime)" \
    "$(( program_cpu1 - program_cpu0 ))" "$(( empty_cpu1 - empty_cpu0 ))" \
    "$(ratio $(( program_cpu1 - program_cpu0 )) $(( empty_cpu1 - empty_cpu0 )))"
row "CPU while idle ${idle_seconds} s, ms (schedstat)" \
    "$(awk -v a="$program_us0" -v b="$program_us1" 'BEGIN { printf "%.1f", (b - a) / 1000 }')" \
    "$(awk -v a="$empty_us0" -v b="$empty_us1" 'BEGIN { printf "%.1f", (b - a) / 1000 }')" \
    "$(ratio $(( program_us1 - program_us0 )) $(( empty_us1 - empty_us0 )))"
row "CPU until mapped, median ms" "$program_start_cpu" "$empty_start_cpu" "$(ratio "$program_start_cpu" "$empty_start_cpu")"
row "peak resident memory (VmHWM), MiB" \
    "$(awk -v k="$program_rss" 'BEGIN { printf "%.1f", k / 1024 }')" \
    "$(awk -v k="$empty_rss" 'BEGIN { printf "%.1f", k / 1024 }')" \
    "$(ratio "$program_rss" "$empty_rss")"
echo "each start, ms: program ${program_starts[*]}; empty window ${empty_starts[*]}"
