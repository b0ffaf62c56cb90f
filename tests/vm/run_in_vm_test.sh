#!/usr/bin/env bash
# run_in_vm_test.sh - the VM runner when a boot does not start, on any machine:
#   - a KVM boot that never starts is stopped, the guest boots again under
#     TCG, the runner says so in one line, and the command's output and exit
#     code come through as if nothing had happened; the same, at once, when
#     qemu reports a KVM internal error;
#   - a TCG boot that never starts fails the run (97) once its bound has
#     passed, with a clear message, long before --timeout;
#   - a qemu that crashes before the command started is booted again, with
#     one line that names the signal, and the command's output and exit
#     code come through; one that crashes after it fails the run (97) with
#     the console's last lines, and the command has run once.
# RUN_IN_VM_TEST_HANG makes init hang before it says it started, and makes
# the first boot count as a KVM boot even where there is no KVM.
#   usage: tests/vm/run_in_vm_test.sh
set -u
here=$(cd "$(dirname "$0")" && pwd -P)
runner=$here/run-in-vm.sh
cd "$here/../.." || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/run_in_vm_test.XXXXXX") || exit 1
side=
trap 'rm -rf "$work" ${side:+"$side"}' EXIT
failures=0
check() {   # check "what" test-args...
    local what=$1; shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what"
        failures=$((failures + 1))
    fi
}
show() {
    echo "--- stdout:"; cat "$work/out"
    echo "--- stderr:"; cat "$work/err"
    echo "---"
}
# Every run cleans up after itself: no temporary folder, no qemu left.
cleaned_up() {
    [ -z "$(ls -A "$work/tmp")" ] && ! pgrep -f -- "$work/tmp/" > /dev/null
}
run() {   # run env-assignments... -- runner-args...
    local envs=()
    while [ "$1" != -- ]; do envs+=("$1"); shift; done
    shift
    rm -rf "$work/tmp"; mkdir "$work/tmp"
    local t0=$SECONDS
    # Settings from the calling environment do not leak into the cases.
    env TMPDIR="$work/tmp" RUN_IN_VM_CONSOLE= RUN_IN_VM_ACCEL= RUN_IN_VM_KVM_BOUND= RUN_IN_VM_TCG_BOUND= \
        RUN_IN_VM_TEST_HANG= "${envs[@]}" "$runner" "$@" > "$work/out" 2> "$work/err"
    rc=$?
    took=$((SECONDS - t0))
}
fallback_line='run-in-vm: KVM could not run the guest; using software emulation'

echo "== The first boot, counted as KVM, never starts: the guest boots again under TCG"
run RUN_IN_VM_TEST_HANG=first RUN_IN_VM_KVM_BOUND=3 -- \
    --timeout 120 sh -c 'echo "to stdout"; echo "to stderr" >&2; exit 7'
show
echo "(took $took s)"
check "the command's exit code comes back" [ "$rc" = 7 ]
check "its stdout comes through alone and once" [ "$(cat "$work/out")" = "to stdout" ]
check "stderr holds its line and the fall-back line, once each, nothing else" \
    [ "$(sort "$work/err")" = "$(printf '%s\n' "$fallback_line" "to stderr" | sort)" ]
check "the fall-back line comes before the command's output" \
    [ "$(head -n 1 "$work/err")" = "$fallback_line" ]
check "nothing is left behind" cleaned_up

real_qemu=$(command -v qemu-system-x86_64) || { echo "qemu-system-x86_64 not found"; exit 1; }
mkdir "$work/bin"
# Writes a stand-in for qemu, the script on stdin, for runs with "$work/bin"
# first on PATH.
fake_qemu() {
    cat > "$work/bin/qemu-system-x86_64" && chmod +x "$work/bin/qemu-system-x86_64"
}

echo "== qemu reports a KVM internal error: the guest boots again under TCG at once"
# A qemu that says what a nested KVM says when it cannot run the guest, on
# the boot that the hook hangs.
fake_qemu <<EOF
#!/bin/sh
case "\$*" in
    *run_in_vm_hang=1*) printf '%s\n' "KVM internal error. Suberror: 1" "emulation failure" >&2 ;;
esac
exec "$real_qemu" "\$@"
EOF
kvm_bound=100
run PATH="$work/bin:$PATH" RUN_IN_VM_TEST_HANG=first RUN_IN_VM_KVM_BOUND=$kvm_bound -- \
    --timeout 200 sh -c 'echo "to stdout"; exit 3'
show
echo "(took $took s)"
check "the command's exit code and output come back" [ "$rc:$(cat "$work/out")" = "3:to stdout" ]
check "stderr holds the fall-back line alone" [ "$(cat "$work/err")" = "$fallback_line" ]
fell_back_early() { [ "$took" -lt "$kvm_bound" ]; }
check "it did not wait for the KVM bound" fell_back_early
check "nothing is left behind" cleaned_up

echo "== TCG forced, and no boot ever starts: the run fails once the TCG bound has passed"
bound=20
run RUN_IN_VM_ACCEL=tcg RUN_IN_VM_TEST_HANG=every RUN_IN_VM_TCG_BOUND=$bound -- \
    --timeout 1200 sh -c 'echo "the command ran"'
show
echo "(took $took s)"
check "the run fails as a VM failure (97)" [ "$rc" = 97 ]
check "the command never ran" [ ! -s "$work/out" ]
no_kvm_boot() { ! grep -q 'KVM' "$work/err"; }
check "no KVM boot was tried" no_kvm_boot
check "the last line says why" \
    [ "$(tail -n 1 "$work/err" | cut -d'(' -f1)" = "run-in-vm: the guest did not start within $bound s under software emulation " ]
# The guest may not even reach init within the bound on a busy machine; when
# it does, the console shows init's own words.
if grep -q '^  console: init: hanging before the start line' "$work/err"; then
    check "the console's tail is shown, and the message points at it" \
        grep -q "(the console's last lines are above)\$" "$work/err"
else
    echo "note: the guest did not reach init within $bound s here"
    check "the message says that the console stayed empty" \
        grep -q '(its console stayed empty)$' "$work/err"
fi
within_bound() { [ "$took" -ge "$bound" ] && [ "$took" -lt $((bound + 90)) ]; }
check "it gave up after its bound, long before --timeout" within_bound
check "nothing is left behind" cleaned_up

echo "== qemu dies from SIGSEGV before the command started: the guest boots again"
# The first qemu crashes at once, or once init has started and given up for
# want of a status port (renamed here): it never wrote that the command
# starts. The next ones are the real one.
for when in at-once after-init-started; do
    echo "-- $when"
    fake_qemu <<EOF
#!/bin/sh
if [ ! -e "$work/crashed-$when" ]; then
    : > "$work/crashed-$when"
    if [ $when = after-init-started ]; then
        for a do shift; case \$a in *name=run.status) a=\${a%status}elsewhere ;; esac; set -- "\$@" "\$a"; done
        "$real_qemu" "\$@"
    fi
    ulimit -c 0
    kill -SEGV \$\$
fi
exec "$real_qemu" "\$@"
EOF
    run PATH="$work/bin:$PATH" -- --timeout 200 sh -c 'echo "to stdout"; echo "to stderr" >&2; exit 7'
    show
    echo "(took $took s)"
    check "the command's exit code and output come back" [ "$rc:$(cat "$work/out")" = "7:to stdout" ]
    check "stderr holds its line and one line naming the signal, nothing else" \
        [ "$(sort "$work/err")" = "$(printf '%s\n' "run-in-vm: qemu died from SIGSEGV before the command started; booting the guest again" "to stderr" | sort)" ]
    check "nothing is left behind" cleaned_up
done

echo "== qemu dies from SIGSEGV while the command runs: the run fails, the command is not run again"
# The guest shares only the project folder with us: the command marks a
# file there and sleeps (unless it runs a second time); the first qemu dies
# once the mark is there, the next ones are the real one.
side=$(mktemp -d "$(pwd -P)/.run_in_vm_test.XXXXXX") || exit 1
fake_qemu <<EOF
#!/bin/sh
[ -e "$work/crashed-late" ] && exec "$real_qemu" "\$@"
: > "$work/crashed-late"
"$real_qemu" "\$@" &
while [ ! -s "$side/ran" ]; do sleep 0.1; done
kill -KILL \$!
ulimit -c 0
kill -SEGV \$\$
EOF
run PATH="$work/bin:$PATH" -- --timeout 300 \
    sh -c 'echo ran >> "$1"; [ "$(wc -l < "$1")" -gt 1 ] || sleep 120' sh "$side/ran"
show
echo "(took $took s)"
check "the run fails as a VM failure (97)" [ "$rc" = 97 ]
check "the last line names the signal and points at the console" \
    [ "$(tail -n 1 "$work/err")" = "run-in-vm: qemu died from SIGSEGV after the command had started; not running it again (the console's last lines are above)" ]
check "the console's last lines are shown" grep -q '^  console: init: started$' "$work/err"
check "the command ran once" [ "$(cat "$side/ran")" = ran ]
check "nothing is left behind" cleaned_up

[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
