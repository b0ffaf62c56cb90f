#!/bin/bash
# The real program driven as a user drives it, with amidi playing the pedal on the virtual MIDI
# card (run it in the test VM: tests/vm/run-in-vm.sh tests/e2e/update_test.sh PROGRAM).
#   - the window opens at 600 x 500, and once its lists show the machine's ports, its log holds
#     exactly two timed "Device selection changed" entries, one for each list, and nothing else
#     (read as a user copies it: Ctrl+A, Ctrl+C in the log and the clipboard read back);
#   - the road of an update: pick "VirMIDI c-0" as output and "VirMIDI c-1" as input in the
#     lists, Connect, pick a file in the file dialog, Send: the pedal receives every F0 ... F7
#     message of the file, byte for byte and in order, and nothing else, the first at once and
#     then one every 100 ms, while its own answers do not disturb the transmission
#     (a .syx with bytes between the messages, one message of 4096 bytes, and a .mid file);
#   - Disconnect in the middle of a transmission: the pedal keeps whole messages, a prefix of
#     the file's, and nothing more arrives;
#   - the title bar's close request in the middle of a transmission: the program ends by itself
#     with exit code 0, and nothing more reaches the pedal.
# With UPDATE_SCREENSHOT=1 the window after a finished update is saved as docs/screenshot.png.
#   usage: update_test.sh PATH_TO_PROGRAM
set -u
app=${1:?usage: update_test.sh PATH_TO_PROGRAM}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/xsession.sh"

for tool in amidi aconnect import xwininfo xprop xclip; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (run scripts/install-deps.sh --tests)"
done

card=$(sed -n 's/^ *\([0-9]*\) \[VirMIDI.*/\1/p' /proc/asound/cards 2>/dev/null | head -1)
[ -n "$card" ] || fail "no VirMIDI card: run this inside the test VM (tests/vm/run-in-vm.sh)"

start_x_session
trap 'stop_recorder; stop_x_session' EXIT
files=$X_SESSION_DIR/files
mkdir -p "$files"

#==============================================================================
# The files that the pedal is updated with, and what it must receive from each.

# hex_bytes HEX: the bytes written as hexadecimal pairs ("F0 7D F7")
hex_bytes() {
    local pairs pair escaped=
    read -ra pairs <<<"$1"
    for pair in "${pairs[@]}"; do escaped+="\\x$pair"; done
    printf '%b' "$escaped"
}

# data_bytes SEED COUNT [LINES]: COUNT data bytes (0 to 7F) as hexadecimal pairs; with LINES,
# one such line for each seed from SEED on
data_bytes() {
    awk -v first="$1" -v count="$2" -v lines="${3:-1}" 'BEGIN {
        for (seed = first; seed < first + lines; seed++) {
            for (i = 0; i < count; i++) printf " %02X", (i * 7 + seed * 13) % 128
            print ""
        }
    }'
}

sysex() { echo "F0 $(data_bytes "$1" "$2") F7"; }

# make_file NAME PART...: writes the parts (hexadecimal) one after another to the file NAME,
# and NAME.expected gets the parts that are F0 ... F7 messages (what the pedal must receive).
# NAME.sizes lists the size of each message.
make_file() {
    local name=$1 part bytes
    shift
    : > "$files/$name.expected"
    : > "$files/$name.sizes"
    for part in "$@"; do
        hex_bytes "$part" >> "$files/$name"
        if [[ $part == F0* && $part == *F7 ]]; then
            hex_bytes "$part" >> "$files/$name.expected"
            read -ra bytes <<<"$part"
            echo "${#bytes[@]}" >> "$files/$name.sizes"
        fi
    done
}

# Messages with other bytes in front, between and after them, and an unfinished message at the end.
make_file update.syx "00 41 10" "$(sysex 1 6)" "12 34 FE F7" "$(sysex 2 60)" "00" "$(sysex 3 1)" \
    "$(sysex 4 250)" "90 3C 40 80 3C 00" "$(sysex 5 30)" "$(sysex 6 120)" "$(sysex 7 2)" "F8 00" \
    "$(sysex 8 500)" "$(sysex 9 16)" "$(sysex 10 64)" "11" "$(sysex 11 0)" "$(sysex 12 40)" "00 00" \
    "$(sysex 13 90)" "$(sysex 14 8)" "$(sysex 15 200)" "$(sysex 16 3)" "$(sysex 17 33)" "$(sysex 18 77)" \
    "21" "F0 7D 7F 01"

# One message as big as the pedal's reader takes at once.
make_file large.syx "$(sysex 19 4094)"

# A Standard MIDI File whose track holds SysEx events (F0, length, data ending in F7) among notes
# and meta events. The program scans the file as plain bytes, so each F0 ... F7 run, length byte
# included, goes out as a message: the lengths stay below 80 (hex) so that the runs are valid SysEx.
midi_sysex() { printf 'F0 %02X%s F7' $(( $2 + 1 )) "$(data_bytes "$1" "$2")"; }
track=("00 FF 03 06 55 70 64 61 74 65" "00" "$(midi_sysex 12 10)" "60 90 3C 40" "30" "$(midi_sysex 13 100)"
       "30 80 3C 00" "60" "$(midi_sysex 14 126)" "00 FF 2F 00")
track_length=$(printf '%s ' "${track[@]}" | wc -w)
make_file update.mid "4D 54 68 64 00 00 00 06 00 00 00 01 00 60" \
    "4D 54 72 6B $(printf '%02X %02X %02X %02X' $((track_length >> 24 & 255)) $((track_length >> 16 & 255)) \
                          $((track_length >> 8 & 255)) $((track_length & 255)))" "${track[@]}"

# Long enough (20 s) to be stopped in the middle even on a slow machine.
mapfile -t long < <(data_bytes 20 40 200 | sed 's/^/F0/; s/$/ F7/')
make_file long.syx "${long[@]}"

#==============================================================================
# The pedal: raw port c,0 receives what the program sends to "VirMIDI c-0", and what is
# written to raw port c,1 reaches the program from "VirMIDI c-1".

RECORDER_PID=

# start_recorder NAME: records what reaches the pedal into NAME.bin, with arrival times in NAME.times
start_recorder() {
    recording=$files/$1.bin
    arrivals=$files/$1.times
    amidi -p "hw:$card,0" -r "$recording" -d -T realtime >"$arrivals" 2>&1 &
    RECORDER_PID=$!
    wait_for "the pedal's reader" 10 recorder_is_ready
}

recorder_is_ready() {
    local fd
    for fd in /proc/"$RECORDER_PID"/fd/*; do
        [ "$(readlink "$fd")" = "/dev/snd/midiC${card}D0" ] && return 0
    done
    return 1
}

stop_recorder() {
    [ -n "$RECORDER_PID" ] || return 0
    kill "$RECORDER_PID" 2>/dev/null
    wait "$RECORDER_PID" 2>/dev/null
    RECORDER_PID=
}

received() { stat -c %s "$recording" 2>/dev/null || echo 0; }
has_received() { [ "$(received)" -ge "$1" ]; }

# Total size of the first N messages of a file.
size_of_first() { head -n "$2" "$files/$1.sizes" | awk '{ total += $1 } END { print total + 0 }'; }
message_count() { wc -l < "$files/$1.sizes"; }

# nothing_more_arrives MILLISECONDS: the recording does not grow during that time
nothing_more_arrives() {
    local size deadline
    size=$(received)
    deadline=$(( $(date +%s%N) + $1 * 1000000 ))
    while [ "$(date +%s%N)" -lt "$deadline" ]; do
        [ "$(received)" = "$size" ] || fail "more arrived at the pedal after the transmission should have stopped"
        sleep 0.1
    done
}

# received_whole_prefix FILE: what arrived is the first few messages of the file, each one whole,
# and not all of them; sets whole_messages to how many
received_whole_prefix() {
    local size
    size=$(received)
    whole_messages=$(awk -v size="$size" '{ total += $1 } total == size { print NR; exit }' "$files/$1.sizes")
    if [ -z "$whole_messages" ] || [ "$whole_messages" -ge "$(message_count "$1")" ]; then
        fail "the pedal holds $size bytes: not a whole number of the first messages of $1 (or all of them)"
    fi
    cmp -s "$recording" <(head -c "$size" "$files/$1.expected") ||
        fail "what reached the pedal is not the start of $1 ($(od -An -tx1 "$recording" | head -3))"
}

# The arrival time of each message (the time of the chunk its F0 came in).
message_arrivals() {
    awk '{
        line = toupper($0)
        if (match(line, /^[0-9]+\.[0-9]+\) /)) { time = substr(line, 1, RLENGTH - 2); line = substr(line, RLENGTH + 1) }
        gsub(/ /, "", line)
        for (i = 1; i < length(line); i += 2) if (substr(line, i, 2) == "F0") print time
    }' "$arrivals"
}

#==============================================================================
# The sequencer: which of the program's ports are linked to the pedal's.

seq_client_of() { aconnect -l | sed -n "s/^client \([0-9]*\): 'Virtual Raw MIDI $card-$1'.*/\1/p"; }
pedal_in_client=$(seq_client_of 0)
pedal_out_client=$(seq_client_of 1)
if [ -z "$pedal_in_client" ] || [ -z "$pedal_out_client" ]; then
    fail "the sequencer lists no VirMIDI $card-0 / $card-1 ports"
fi

links_of() { aconnect -l | awk -v client="$1:" '$1 == "client" { on = ($2 == client) } on && /Connect/'; }
output_is_linked() { links_of "$pedal_in_client" | grep -q 'Connected From'; }
input_is_linked() { links_of "$pedal_out_client" | grep -q 'Connecting To'; }
both_are_linked() { output_is_linked && input_is_linked; }
none_is_linked() { ! output_is_linked && ! input_is_linked; }

#==============================================================================
# The program's window. At 600 x 500 the controls sit at (x, y, width, height):
#   output list (20,85,280,25), input list (300,85,280,25), Connect (20,180,100,40),
#   Disconnect (130,180,100,40), Select SysEx File (20,230,150,60), Send (180,230,150,60),
#   file label (20,325,560,20), log (20,350,560,130).

# The program finds no zenity or kdialog on its PATH and so shows JUCE's own file dialog.
mkdir -p "$X_SESSION_DIR/bin"
ln -s "$(command -v which)" "$X_SESSION_DIR/bin/which"
PATH=$X_SESSION_DIR/bin "$app" >"$X_SESSION_DIR/app.log" 2>&1 &
APP_PID=$!

wait_for "the program's window" 60 has_app_window
window=$(app_window)
[ "$(xdotool getwindowname "$window")" = "DIRAD R4 VIRIDA Updater" ] || fail "unexpected title"
[ "$(window_size "$window")" = "600x500" ] || fail "window is $(window_size "$window"), expected 600x500"
echo "ok: the window opened at 600x500"

# A JUCE menu closes at once when none of the program's windows has the keyboard focus.
has_focus() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ]; }
wait_for "the window to get the focus" 20 has_focus "$window"
wait_until_settled "$window"

# The program's other windows: a list's menu, the file dialog.
program_window() { xdotool search --all --maxdepth 2 --onlyvisible --pid "$APP_PID" --name "$1" 2>/dev/null | head -1; }
has_program_window() { [ -n "$(program_window "$1")" ]; }
has_no_program_window() { [ -z "$(program_window "$1")" ]; }

# The log as it opens. A framework that reads the system's ports only after the window was built
# (JUCE 8) fills the lists once more when the reading arrives: that must not add entries. So the
# log is read once the output list's menu holds more than its placeholder, and the window has
# settled.

# list_shows_devices LIST_X: the menu of the list at LIST_X (opened with a click, closed with
# Escape, which changes no selection) has room for at least two items of 23 pixels.
list_shows_devices() {
    local menu size
    click_at "$window" "$1" 97
    wait_after_input "the list's menu" 30 has_program_window '^menu$'
    menu=$(program_window '^menu$')
    size=$(window_size "$menu")
    xdotool key Escape
    wait_after_input "the list's menu to close" 20 has_no_program_window '^menu$'
    [ "${size#*x}" -ge $(( 2 * 23 )) ]
}

# copy_log: the log pane's whole text, as a user copies it, into $X_SESSION_DIR/log.txt. The keys
# go to the pane, which has the keyboard focus after a click into it; a poll that comes before
# the program has taken them finds the clipboard empty (or not yet answered) and tries again.
copy_log() {
    xdotool key --clearmodifiers ctrl+a ctrl+c
    timeout 5 xclip -selection clipboard -o > "$X_SESSION_DIR/log.txt"
}

deadline=$(( $(date +%s) + 60 ))
until list_shows_devices 160; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "timed out after 60s waiting for the lists to show the machine's ports"
    sleep 0.5
done
wait_until_settled "$window"
click_at "$window" 300 415 # the log pane
wait_after_input "the log's text on the clipboard" 20 copy_log
log_entries=$(grep -cE '^[0-9]{1,2}:[0-9]{2} - Device selection changed$' "$X_SESSION_DIR/log.txt")
if [ "$log_entries" != 2 ] || [ "$(wc -l < "$X_SESSION_DIR/log.txt")" != 2 ]; then
    fail "the log opened with: $(sed 's/$/|/' "$X_SESSION_DIR/log.txt" | tr -d '\n'); expected two timed \"Device selection changed\" entries and nothing else"
fi
echo "ok: the log opened with two timed \"Device selection changed\" entries and nothing else"

# choose_in_list LIST_X ITEM: picks the ITEM-th item of the list at LIST_X (0 is the placeholder;
# the devices follow in the order the sequencer lists them) as a user can with one gesture:
# press on the list, which opens its menu, move onto the item and release once the menu shows
# it highlighted. Menu items are 23 pixels high below a 2-pixel border; a JUCE menu takes no
# release in its first 250 ms.
choose_in_list() {
    local menu opened row_y row
    xdotool mousemove --sync --window "$window" "$1" 97
    xdotool mousedown 1
    wait_after_input "the list's menu" 30 has_program_window '^menu$'
    opened=$(date +%s%N)
    menu=$(program_window '^menu$')
    wait_until_settled "$menu"
    row_y=$(( 2 + 23 * $2 ))
    row=$(region_fingerprint "$menu" 2 "$row_y" 120 23)
    xdotool mousemove --sync --window "$menu" 140 $(( row_y + 11 ))
    wait_after_input "item $2 of the list's menu to be highlighted" 20 region_differs "$menu" 2 "$row_y" 120 23 "$row"
    wait_for "the list's menu to take a release" 5 older_than "$opened" 250
    xdotool mouseup 1
    wait_after_input "the list's menu to close" 20 has_no_program_window '^menu$'
}

# region_differs WINDOW X Y W H FINGERPRINT
region_differs() { [ "$(region_fingerprint "$1" "$2" "$3" "$4" "$5")" != "$6" ]; }
# older_than NANOSECONDS MILLISECONDS: that many milliseconds have passed since the moment given
older_than() { [ $(( ($(date +%s%N) - $1) / 1000000 )) -ge "$2" ]; }

file_label() { region_fingerprint "$window" 20 325 560 20; }
file_label_differs() { [ "$(file_label)" != "$1" ]; }

# choose_file PATH: Select SysEx File, the path typed into the dialog's file box, Return to go
# to its folder (the box then holds the file's name), Return again to open it.
choose_file() {
    local before dialog size
    before=$(file_label)
    click_at "$window" 95 260
    wait_after_input "the program's own file dialog" 30 has_program_window '^Select SysEx File$'
    dialog=$(program_window '^Select SysEx File$')
    size=$(window_size "$dialog")
    click_at "$dialog" $(( ${size%x*} / 2 )) $(( ${size#*x} - 64 ))
    # Keys go to the window with the X focus: typed into the main window they would be lost.
    wait_after_input "the file dialog to get the focus" 20 has_focus "$dialog"
    xdotool type --delay 20 "$1"
    xdotool key Return Return
    wait_after_input "the file dialog to close" 20 has_no_program_window '^Select SysEx File$'
    wait_after_input "the file label to show $(basename "$1")" 20 file_label_differs "$before"
}

click_send() {
    wait_until_settled "$window"
    xdotool mousemove --sync --window "$window" 255 260
    # The pointer's nudge right after the click makes the program read the click at once (see
    # wait_after_input). The X server has the click at the latest when xdotool returns; starting
    # xdotool alone can take a good part of a second in the emulated machine.
    clicking_at=$(date +%s.%N)
    xdotool click 1 mousemove_relative -- 1 0 mousemove_relative -- -1 0
    sent_at=$(date +%s.%N)
}

# update_with NAME [ANSWER...]: the road of one update with the file NAME, the pedal sending the
# answers (hexadecimal) once the first message has arrived; the pedal must get exactly the
# file's messages.
update_with() {
    local name=$1 expected answer
    shift
    expected=$(stat -c %s "$files/$name.expected")
    choose_file "$files/$name"
    start_recorder "$name"
    click_send
    wait_after_input "the first message of $name to arrive" 30 has_received "$(size_of_first "$name" 1)"
    for answer in "$@"; do
        amidi -p "hw:$card,1" -S "$answer" || fail "amidi could not send $answer"
    done
    wait_for "the pedal to receive $name" 60 has_received "$expected"
    nothing_more_arrives 500
    cmp -s "$recording" "$files/$name.expected" ||
        fail "the pedal did not receive exactly the messages of $name: got $(received) of $expected bytes"
    stop_recorder
}

#==============================================================================

choose_in_list 160 2 # VirMIDI c-0
choose_in_list 440 3 # VirMIDI c-1
click_at "$window" 70 200 # Connect
wait_after_input "the program's ports to be linked to the pedal's" 20 both_are_linked

# A transmission during which the pedal answers: a note, a SysEx message and a controller.
update_with update.syx "90 3C 64" "F0 7D 10 11 F7 B0 07 64"

# The pacing: the first message within a second of the click, then one every 100 ms (the
# median of the intervals between arrivals, stamped by the kernel).
count=$(message_count update.syx)
[ "$(message_arrivals | wc -l)" = "$count" ] || fail "$count messages sent, $(message_arrivals | wc -l) arrival times"
median=$(message_arrivals | awk 'NR > 1 { printf "%.1f\n", ($1 - previous) * 1000 } { previous = $1 }' |
         sort -n | awk '{ interval[NR] = $1 } END { print interval[int((NR + 1) / 2)] }')
timing=$(message_arrivals | awk -v clicking="$clicking_at" -v sent="$sent_at" -v median="$median" '
    NR == 1 { first = $1 }
    END {
        printf "the first %.0f ms after xdotool started the click (it returned after %.0f ms), then a median interval of %.1f ms",
               (first - clicking) * 1000, (sent - clicking) * 1000, median
        exit !(first - sent <= 1 && median >= 85 && median <= 115)
    }') || fail "update.syx: $timing; expected the first within 1 s of the click and then one every 100 +- 15 ms"
echo "ok: update.syx: $count messages, $timing"

if [ "${UPDATE_SCREENSHOT:-}" = 1 ]; then
    xdotool mousemove --sync 0 0 # no hovered button in the picture
    save_window_picture "$window" "$here/../../docs/screenshot.png"
    echo "ok: saved docs/screenshot.png"
fi

update_with large.syx
echo "ok: large.syx: one message of 4096 bytes"
update_with update.mid
echo "ok: update.mid: its $(message_count update.mid) SysEx events as they stand in the file"

# Disconnect in the middle.
choose_file "$files/long.syx"
start_recorder disconnect
click_send
wait_after_input "three messages to arrive" 30 has_received "$(size_of_first long.syx 3)"
click_at "$window" 180 200 # Disconnect
wait_after_input "the program's ports to be unlinked" 20 none_is_linked
nothing_more_arrives 1000
received_whole_prefix long.syx
echo "ok: Disconnect stopped the transmission after $whole_messages of $(message_count long.syx) messages"
stop_recorder

# The close request in the middle.
click_at "$window" 70 200 # Connect
wait_after_input "the program's ports to be linked again" 20 both_are_linked
start_recorder close
click_send
wait_after_input "three messages to arrive" 30 has_received "$(size_of_first long.syx 3)"
close_app "$window"
nothing_more_arrives 1000
received_whole_prefix long.syx
echo "ok: closed with exit code 0 after $whole_messages of $(message_count long.syx) messages"
stop_recorder

echo "PASS: window, three updates, Disconnect and close in the middle of a transmission"
