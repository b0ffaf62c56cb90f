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
# The framework sets them on each configure event, but each time it places the window itself it
# sends hints without them, until the next configure event; so while the program is still
# settling after start-up (slow under the sanitizers) one resize may get through. Each attempt is
# a configure event of its own: the limits must hold from the next one on.
resized_to() { # WINDOW WIDTH HEIGHT FRAME_SIZE
    xdotool windowsize "$1" "$2" "$3"
    sleep 0.3
    window_has_frame_size "$1" "$4"
}
wait_for "the minimum size" 10 resized_to "$window" 200 100 400x300
wait_for "the maximum size" 10 resized_to "$window" 1200 900 800x600

# What the close button does: the window manager asks the window to close.
close_app "$window"
echo "PASS: window opened at 600x500, resize limits held, closed with exit code 0"
