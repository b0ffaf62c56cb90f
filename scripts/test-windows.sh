#!/bin/bash
# The Windows program: cross-builds DiradR4ViridaUpdater.exe (scripts/build-windows.sh), reads its
# version record and manifest back from the .exe, and runs it under Wine in a real X session:
# the window has the program's title and a 600 x 500 client area, the status label turns red
# at the first tick of the 100 ms timer, and Alt+F4 ends it with exit code 0.
# Without the JUCE 7 archive (and no VIRIDA_JUCE_SOURCE_DIR) it says so in one line and passes.
#   usage: scripts/test-windows.sh
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
archive=${VIRIDA_JUCE_ARCHIVE:-$repo/../shared/third_party/juce-7.0.12.tar.xz}

if [ -z "${VIRIDA_JUCE_SOURCE_DIR:-}" ] && [ ! -f "$archive" ]; then
    echo "== The Windows program: SKIPPED, not built or run under Wine: no JUCE 7 archive at $archive"
    exit 0
fi
echo "== The Windows program (MinGW-w64 build, run under Wine)"

. tests/e2e/xsession.sh

scripts/install-deps.sh --tests || fail "could not install the test packages"
exe=$(scripts/build-windows.sh | tail -n 1) || fail "the Windows build failed"
[ -f "$exe" ] || fail "the Windows build failed"
ls -l "$exe"

/usr/bin/python3 tests/packaging/check_windows_resources.py \
    "$exe" packaging/windows/DiradR4ViridaUpdater.manifest || fail "resources of $exe"

# A fresh Wine prefix each run. No Wine Mono or Gecko: Wine would offer to download them in a
# dialog, and the program needs neither.
export WINEPREFIX=$repo/build-windows/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"

start_x_session
stop_wine() {
    /usr/lib/wine/wineserver -k 2>/dev/null
    stop_x_session
}
trap stop_wine EXIT

started=$(date +%s%3N)
/usr/lib/wine/wine64 "$exe" >"$X_SESSION_DIR/app.log" 2>&1 &
APP_PID=$!

# The first start creates the prefix, about 10 s on a free machine.
wait_for "the program's window under Wine" 120 has_app_window
window=$(app_window)
echo "Wine: the window appeared after $(( $(date +%s%3N) - started )) ms"

[ "$(xdotool getwindowname "$window")" = "DIRAD R4 VIRIDA Updater" ] || fail "unexpected title"
wait_for "a 600x500 client area (is $(window_size "$window"))" 10 window_has_size "$window" 600x500

# The status label (20, 300, 560 x 20) starts black and the first tick of the timer makes it red.
# JUCE 7 passes a component's repaints to Windows at the display's vertical blank, which it waits
# for with IDXGIOutput::WaitForVBlank; Wine 8 does not implement that call (E_NOTIMPL), so under
# Wine the program's own repaints stay pending, while its timers run. What the window shows then
# comes from Windows' own paint requests, when part of the window is uncovered or invalidated. So
# this asks Windows to invalidate the window, as uncovering it on Windows does, from a second
# process (redraw.exe), and the label must then be drawn red.
redraw_exe=$repo/build-windows/redraw.exe
x86_64-w64-mingw32-gcc -O2 -s -o "$redraw_exe" -x c - <<'C' || fail "could not build $redraw_exe"
#include <windows.h>
int main(int argc, char** argv)
{
    HWND window = argc == 2 ? FindWindowA(NULL, argv[1]) : NULL;
    return window != NULL && RedrawWindow(window, NULL, NULL, RDW_INVALIDATE | RDW_ALLCHILDREN) ? 0 : 1;
}
C
status_is_red() {
    timeout 10 /usr/lib/wine/wine64 "$redraw_exe" "DIRAD R4 VIRIDA Updater" || return 1
    sleep 0.2
    import -window "$window" -crop 560x20+20+300 -depth 8 txt:- 2>/dev/null |
        awk 'NR > 1 { sub(/^[^(]*[(]/, ""); split($0, rgb, /[,)]/)
                      if (rgb[1] > 200 && rgb[2] < 80 && rgb[3] < 80) found = 1 }
             END { exit !found }'
}
wait_for "the status label to turn red" 20 status_is_red

save_window_picture "$window" "$repo/build-windows/wine-window.png"
echo "picture: $repo/build-windows/wine-window.png"

close_app "$window"

echo "PASS: Windows program: resources as expected; under Wine: title, 600x500, red status, exit code 0 after Alt+F4"
