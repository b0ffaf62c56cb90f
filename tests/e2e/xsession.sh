# shellcheck shell=bash
# Sourced by the end-to-end tests: a private X server with a window manager, and bounded waits.
#   start_x_session   starts Xvfb and openbox, exports DISPLAY; stopped again on exit
#   wait_for DESC SECONDS COMMAND...   polls COMMAND until it succeeds, or fails the test
#   wait_after_input DESC SECONDS COMMAND...   the same after input sent to the program
#   close_app WINDOW   the title bar's close request; the program must end with exit code 0
#   click_at, wait_until_settled, save_window_picture, region_fingerprint   see below

fail() { echo "FAIL: $*" >&2; exit 1; }

wait_for() {
    local description=$1 seconds=$2
    shift 2
    local deadline=$(( $(date +%s) + seconds ))
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$deadline" ] || fail "timed out after ${seconds}s waiting for $description"
        sleep 0.1
    done
}

# wait_after_input DESC SECONDS COMMAND...: wait_for after a click or keys sent to a JUCE program.
# JUCE reads X events when its connection has new data; events that come in while it is drawing
# can wait in Xlib's queue until the next event arrives, as a user's hand on the mouse provides.
# So between polls the pointer moves a pixel and back.
wait_after_input() {
    local description=$1 seconds=$2
    shift 2
    local deadline=$(( $(date +%s) + seconds ))
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$deadline" ] || fail "timed out after ${seconds}s waiting for $description"
        xdotool mousemove_relative -- 1 0 mousemove_relative -- -1 0
        sleep 0.1
    done
}

start_x_session() {
    for tool in Xvfb openbox xdotool; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (run scripts/install-deps.sh --tests)"
    done

    X_SESSION_DIR=$(mktemp -d)
    trap 'stop_x_session' EXIT

    # Not display 0: a program that finds no DISPLAY tries :0, and the unit tests must not end
    # up on this short-lived server.
    local number
    for number in $(seq 50 99); do
        [ -e "/tmp/.X$number-lock" ] && continue
        # -noreset: by default the server starts over each time its last client leaves (the
        # probe below), and a client that comes during that (a busy machine) is turned away.
        Xvfb ":$number" -screen 0 1920x1200x24 -nolisten tcp -noreset 2>"$X_SESSION_DIR/xvfb.log" &
        X_SERVER_PID=$!
        export DISPLAY=":$number"
        wait_for "the X server" 20 xserver_answers_or_died
        kill -0 "$X_SERVER_PID" 2>/dev/null && break
        X_SERVER_PID=
    done
    [ -n "$X_SERVER_PID" ] || fail "could not start Xvfb (see $X_SESSION_DIR/xvfb.log)"

    openbox >"$X_SESSION_DIR/openbox.log" 2>&1 &
    WINDOW_MANAGER_PID=$!
    # Openbox announces itself (_NET_SUPPORTING_WM_CHECK) before it loads its theme, which takes
    # it seconds of CPU in an emulated machine whose font cache has yet to be built. A window
    # mapped meanwhile can stay unmapped until the window manager gets some other request. It
    # names its theme on the root window (_OB_THEME) once loaded.
    wait_for "the window manager" 60 sh -c 'xprop -root _OB_THEME | grep -q "="'
}

xserver_answers_or_died() {
    xdpyinfo >/dev/null 2>&1 || ! kill -0 "$X_SERVER_PID" 2>/dev/null
}

stop_x_session() {
    [ -n "${APP_PID:-}" ] && kill "$APP_PID" 2>/dev/null
    [ -n "${WINDOW_MANAGER_PID:-}" ] && kill "$WINDOW_MANAGER_PID" 2>/dev/null
    [ -n "${X_SERVER_PID:-}" ] && kill "$X_SERVER_PID" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$X_SESSION_DIR"
}

# close_app WINDOW: the window manager's close request (Alt+F4, as the title bar's close
# button), not a key for the program. The program started as $APP_PID must then end by itself
# within 20 s with exit code 0; a failure shows the end of its output ($X_SESSION_DIR/app.log).
program_has_ended() { ! kill -0 "$APP_PID" 2>/dev/null; }
close_app() {
    xdotool windowactivate --sync "$1" key --clearmodifiers alt+F4
    wait_after_input "the program to end after the close request" 20 program_has_ended
    local status=0
    wait "$APP_PID" || status=$?
    APP_PID=
    [ "$status" -eq 0 ] ||
        fail "the program ended with exit code $status ($(tail -n 5 "$X_SESSION_DIR/app.log" 2>/dev/null))"
}

# The visible top-level window of the program (the first one xdotool finds by its title).
app_window() {
    xdotool search --onlyvisible --name '^DIRAD R4 VIRIDA Updater$' 2>/dev/null | head -1
}

window_size() {
    xdotool getwindowgeometry "$1" | sed -n 's/^ *Geometry: //p'
}

has_app_window() { [ -n "$(app_window)" ]; }

# window_has_size WINDOW WxH
window_has_size() { [ "$(window_size "$1")" = "$2" ]; }

# The window's outer size, its frame from the window manager included: WxH.
frame_size() {
    local size extents left right top bottom
    size=$(window_size "$1")
    extents=$(xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.*= *//p' | tr -d ' ')
    IFS=, read -r left right top bottom <<<"${extents:-0,0,0,0}"
    echo "$(( ${size%x*} + left + right ))x$(( ${size#*x} + top + bottom ))"
}

window_has_frame_size() { [ "$(frame_size "$1")" = "$2" ]; }

# Where a window's client area starts on the screen: "X Y". (xdotool's own geometry report
# counts the window manager's frame in twice.)
window_origin() {
    xwininfo -id "$1" | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF } END { print x, y }'
}

# click_at WINDOW X Y: a real left click at a point of the window's client area. (The pointer
# moves first; a click chained to the move would be sent to the window as a synthetic event.)
click_at() {
    xdotool mousemove --sync --window "$1" "$2" "$3"
    xdotool click 1
}

# A fingerprint of what a part of a window shows: region_fingerprint WINDOW X Y W H
region_fingerprint() {
    import -window "$1" -crop "$4x$5+$2+$3" rgb:- 2>/dev/null | md5sum
}

window_fingerprint() {
    import -window "$1" rgb:- 2>/dev/null | md5sum
}

# wait_until_settled WINDOW: polls until what the window shows stays the same for half a second
# (a program that is still busy drawing may also be slow to take a click).
wait_until_settled() {
    local previous current deadline=$(( $(date +%s) + 30 ))
    current=$(window_fingerprint "$1")
    while :; do
        previous=$current
        sleep 0.5
        current=$(window_fingerprint "$1")
        [ "$current" = "$previous" ] && return
        [ "$(date +%s)" -lt "$deadline" ] || fail "the window did not settle"
    done
}

# save_window_picture WINDOW FILE: a PNG of the window as it stands on the screen, title bar and
# frame included, once it has settled.
save_window_picture() {
    local window=$1 file=$2 x y left right top bottom size
    wait_until_settled "$window"
    read -r x y < <(window_origin "$window")
    IFS=, read -r left right top bottom < <(xprop -id "$window" _NET_FRAME_EXTENTS | sed -n 's/.*= *//p' | tr -d ' ')
    size=$(window_size "$window")
    import -window root -crop "$(( ${size%x*} + left + right ))x$(( ${size#*x} + top + bottom ))+$((x - left))+$((y - top))" \
           +repage -strip "$file" || fail "could not save the picture $file"
}
