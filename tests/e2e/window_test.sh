#!/bin/bash
# The real program in a real X session: its window opens at 600 x 500 with the program's
# title, resizing stops at the limits, and the title bar's close request ends the process by
# itself with exit code 0.
#   usage: window_test.sh PATH_TO_PROGRAM
set -u
app=${1:?usage: window_test.sh PATH_TO_PROGRAM}
. "$(dirname "$0")/xsession.sh"

start_x_session

"$app" >"$X_SESSION_DIR/app.log" 2>&1 &
APP_PID=$!

wait_for "the program's window" 30 has_app_window
window=$(app_window)

[ "$(xdotool getwindowname "$window")" = "DIRAD R4 VIRIDA Updater" ] || fail "unexpected title"
[ "$(window_size "$window")" = "600x500" ] || fail "window is $(window_size "$window"), expected 600x500"

# The limits reach the window manager as size hints for the whole window, frame included.
# (The hints are set once the window has seen its first configure event, hence the nudge.)
xdotool windowsize "$window" 601 501
wait_for "the first resize" 10 window_has_size "$window" 601x501
has_size_limits() { xprop -id "$1" WM_NORMAL_HINTS | grep -q 'minimum size'; }
wait_for "the program to set its size limits" 10 has_size_limits "$window"
xdotool windowsize "$window" 200 100
wait_for "the minimum size" 10 window_has_frame_size "$window" 400x300
xdotool windowsize "$window" 1200 900
wait_for "the maximum size" 10 window_has_frame_size "$window" 800x600

# What the close button does: the window manager asks the window to close.
xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4

deadline=$(( $(date +%s) + 20 ))
while kill -0 "$APP_PID" 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "the program did not end after the close request"
    sleep 0.1
done
wait "$APP_PID"
status=$?
APP_PID=
[ "$status" -eq 0 ] || fail "the program ended with exit code $status"
echo "PASS: window opened at 600x500, resize limits held, closed with exit code 0"
