# Sourced by the end-to-end tests: a private X server with a window manager, and bounded waits.
#   start_x_session   starts Xvfb and openbox, exports DISPLAY; stopped again on exit
#   wait_for DESC SECONDS COMMAND...   polls COMMAND until it succeeds, or fails the test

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
        Xvfb ":$number" -screen 0 1920x1200x24 -nolisten tcp 2>"$X_SESSION_DIR/xvfb.log" &
        X_SERVER_PID=$!
        export DISPLAY=":$number"
        wait_for "the X server" 20 xserver_answers_or_died
        kill -0 "$X_SERVER_PID" 2>/dev/null && break
        X_SERVER_PID=
    done
    [ -n "$X_SERVER_PID" ] || fail "could not start Xvfb (see $X_SESSION_DIR/xvfb.log)"

    openbox >"$X_SESSION_DIR/openbox.log" 2>&1 &
    WINDOW_MANAGER_PID=$!
    wait_for "the window manager" 20 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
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
