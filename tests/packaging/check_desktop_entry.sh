#!/bin/sh
# Validates the desktop entry. desktop-file-validate exits 0 on warnings and
# hints, so any output at all counts as a failure here.
# Usage: check_desktop_entry.sh <file.desktop>
set -u

if [ $# -ne 1 ]; then
    echo "usage: $0 <file.desktop>" >&2
    exit 2
fi
if ! command -v desktop-file-validate >/dev/null 2>&1; then
    echo "FAIL: desktop-file-validate not found; install desktop-file-utils" >&2
    exit 1
fi

output=$(desktop-file-validate "$1" 2>&1)
status=$?
if [ "$status" -ne 0 ] || [ -n "$output" ]; then
    echo "FAIL: desktop-file-validate complained about $1 (exit status $status):" >&2
    echo "$output" >&2
    exit 1
fi
echo "desktop entry: valid, no warnings or hints"
