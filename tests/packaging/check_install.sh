#!/bin/sh
# Installs the build tree into a throwaway prefix and checks what lands there:
# the program, executable, and the desktop entry, byte for byte the shipped
# one, whose Exec names the installed program.
# Usage: check_install.sh <cmake> <build dir> <desktop entry source> [config]
set -u

if [ $# -lt 3 ] || [ $# -gt 4 ]; then
    echo "usage: $0 <cmake> <build dir> <desktop entry source> [config]" >&2
    exit 2
fi
cmake=$1
build_dir=$2
desktop_source=$3
config=${4:-}

prefix=$(mktemp -d) || exit 1
trap 'rm -rf "$prefix"' EXIT

set -- --install "$build_dir" --prefix "$prefix"
if [ -n "$config" ]; then
    set -- "$@" --config "$config"
fi
log=$("$cmake" "$@" 2>&1)
status=$?
if [ "$status" -ne 0 ]; then
    echo "FAIL: cmake --install exited $status (is the program built?):" >&2
    echo "$log" >&2
    exit 1
fi

binary="$prefix/bin/DiradR4ViridaUpdater"
desktop="$prefix/share/applications/DiradR4ViridaUpdater.desktop"
failed=0

if [ ! -f "$binary" ] || [ ! -x "$binary" ]; then
    echo "FAIL: no executable $binary after install" >&2
    failed=1
fi
if [ ! -f "$desktop" ]; then
    echo "FAIL: no $desktop after install" >&2
    failed=1
elif ! cmp -s "$desktop" "$desktop_source"; then
    echo "FAIL: installed $desktop differs from $desktop_source" >&2
    failed=1
else
    exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
    if [ ! -x "$prefix/bin/$exec_program" ]; then
        echo "FAIL: Exec=$exec_program in the desktop entry is not an installed program in bin/" >&2
        failed=1
    fi
fi

if [ "$failed" -ne 0 ]; then
    echo "installed files:" >&2
    (cd "$prefix" && find . -type f) >&2
    exit 1
fi
echo "install: bin/DiradR4ViridaUpdater and share/applications/DiradR4ViridaUpdater.desktop in place"
