#!/usr/bin/env bash
# run-in-vm.sh - run one command inside a throwaway qemu virtual machine
# whose kernel has the ALSA sequencer, so MIDI tests have ports to talk to
# on machines without sound hardware (CI, build servers, containers).
#
#   tests/vm/run-in-vm.sh [--timeout SECONDS] [--] command [args...]
#
# The guest boots Debian's stock kernel (fetched once with apt-get download
# and cached in ${XDG_CACHE_HOME:-~/.cache}/virida-updater-vm/), sees the
# host's root file system read-only under a throwaway tmpfs overlay, and the
# project folder (git top-level of the current directory, else the current
# directory) read-write at the same path. It loads snd-seq, snd-seq-dummy
# ("Midi Through", client 14) and snd-virmidi (card 0: raw ports hw:0,0..3,
# which are sequencer clients 16..19, hw:0,k being client 16+k), then runs
# the command as the calling user, in the same directory, with the host's
# environment (less display and session variables) and LANG=C.UTF-8.
# The guest has its own /tmp, /run and /dev, no network and no stdin.
# The command's stdout and stderr are streamed to ours.
#
# Exit codes:
#   the command's own exit code, when it ran to the end;
#   97  the virtual machine failed (no kernel, no qemu, boot failure,
#       whole-run timeout - 1800 s unless --timeout says otherwise -,
#       qemu crashed after the command had started or in three boots
#       before it, interrupted, no exit code came back). One line starting
#       with "run-in-vm:" on stderr says why.
#
# Needs (Debian packages): qemu-system-x86, busybox-static, kmod, xz-utils,
# and from every Debian system: apt, dpkg, coreutils, util-linux, grep.
#
# The guest runs under KVM when /dev/kvm is usable, else under software
# emulation (TCG). A KVM boot that does not start within 25 s is stopped and
# the guest boots again under TCG, with one line on stderr: "run-in-vm: KVM
# could not run the guest; using software emulation". A TCG boot that does
# not start within 150 s fails the run (97) with the console's last lines.
#
# qemu itself may crash now and then. When it dies from a signal before the
# guest has started the command, the guest boots again (same accelerator),
# at most twice in a run, each time with one line on stderr such as
# "run-in-vm: qemu died from SIGSEGV before the command started; booting the
# guest again"; a third such crash fails the run (97). When qemu dies from a
# signal after the command has started, the run fails (97) with the console's
# last lines: the command is never run twice. A command that returned its
# exit code keeps it, even when qemu crashes afterwards.
#
# Environment:
#   RUN_IN_VM_CONSOLE=1     copies the guest's console (kernel and init
#                           messages) to stderr, for when the VM misbehaves.
#   RUN_IN_VM_ACCEL=tcg     never tries KVM (default: auto).
#   RUN_IN_VM_KVM_BOUND=S, RUN_IN_VM_TCG_BOUND=S
#                           how long a boot under KVM / TCG may take to start
#                           (seconds; 25 and 150 by default).
#   RUN_IN_VM_TEST_HANG=first|every
#                           test hook: init hangs before it says it started,
#                           in the first boot only or in every boot. The first
#                           boot then counts as a KVM boot even on a machine
#                           without KVM (it runs under TCG there), unless
#                           RUN_IN_VM_ACCEL=tcg; "first" shows the fall-back,
#                           "every" the bounded failure.

set -u
set -o pipefail

VM_FAIL=97
fail() {
    printf 'run-in-vm: %s\n' "$*" >&2
    exit "$VM_FAIL"
}

timeout_s=1800
while [ $# -gt 0 ]; do
    case $1 in
        --timeout)
            [ $# -ge 2 ] || fail "--timeout needs a number of seconds"
            timeout_s=$2
            shift 2 ;;
        --timeout=*)
            timeout_s=${1#--timeout=}
            shift ;;
        --) shift; break ;;
        -*) fail "unknown option $1 (usage: run-in-vm.sh [--timeout SECONDS] [--] command args...)" ;;
        *) break ;;
    esac
done
[ $# -gt 0 ] || fail "no command given (usage: run-in-vm.sh [--timeout SECONDS] [--] command args...)"
[[ $timeout_s =~ ^[0-9]+$ ]] && [ "$timeout_s" -gt 0 ] || fail "--timeout wants a positive whole number of seconds, not '$timeout_s'"

accel_choice=${RUN_IN_VM_ACCEL:-auto}
case $accel_choice in
    auto | tcg) ;;
    *) fail "RUN_IN_VM_ACCEL wants tcg or auto, not '$accel_choice'" ;;
esac
test_hang=${RUN_IN_VM_TEST_HANG:-}
case $test_hang in
    '' | first | every) ;;
    *) fail "RUN_IN_VM_TEST_HANG wants first or every, not '$test_hang'" ;;
esac
kvm_bound=${RUN_IN_VM_KVM_BOUND:-25}
tcg_bound=${RUN_IN_VM_TCG_BOUND:-150}
for b in RUN_IN_VM_KVM_BOUND:$kvm_bound RUN_IN_VM_TCG_BOUND:$tcg_bound; do
    [[ ${b#*:} =~ ^[0-9]+$ ]] && [ "${b#*:}" -gt 0 ] ||
        fail "${b%%:*} wants a positive whole number of seconds, not '${b#*:}'"
done

command -v qemu-system-x86_64 >/dev/null || fail "qemu-system-x86_64 not found (install qemu-system-x86)"
busybox=$(command -v busybox) || fail "busybox not found (install busybox-static)"
# The initramfs has no C library: a busybox with a program interpreter
# (PT_INTERP in its ELF program headers) cannot run there.
has_interp() {
    local f=$1 phoff phsize phnum i
    phoff=$(od -An -tu8 -j 32 -N 8 "$f") phsize=$(od -An -tu2 -j 54 -N 2 "$f") phnum=$(od -An -tu2 -j 56 -N 2 "$f")
    for ((i = 0; i < phnum; i++)); do
        [ "$(od -An -tu4 -j $((phoff + i * phsize)) -N 4 "$f" | tr -d ' ')" = 3 ] && return 0
    done
    return 1
}
if has_interp "$busybox"; then
    fail "$busybox is dynamically linked (install busybox-static)"
fi

cwd=$(pwd -P)
project=$(git -C "$cwd" rev-parse --show-toplevel 2>/dev/null) || project=$cwd
project=$(cd "$project" && pwd -P)
# The guest gets its own /tmp; sharing the host's over it would let guest
# programs (Xvfb lock files, sockets) collide with the host's.
case $project in
    / | /tmp | /var/tmp | /dev/shm | /run | /proc | /sys | /dev)
        fail "refusing to share $project read-write with the guest: run from a project folder" ;;
esac

# --- the kernel -------------------------------------------------------------

cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/virida-updater-vm
mkdir -p "$cache_root" || fail "cannot create the cache folder $cache_root"

# The modules the guest needs before it can reach the host, plus the MIDI ones.
boot_modules="virtio_pci virtio_console 9pnet_virtio 9p overlay snd-seq snd-seq-dummy snd-virmidi"

# Prints the load order (dependencies first) of the named modules, as paths
# relative to the module tree, from its modules.dep.
load_order() {
    local dep=$1; shift
    awk -v want="$*" '
        function base(p) { sub(/.*\//, "", p); sub(/\.ko(\.[a-z]+)?$/, "", p); gsub(/-/, "_", p); return p }
        BEGIN { n = split(want, w, " "); for (i = 1; i <= n; i++) { x = w[i]; gsub(/-/, "_", x); wanted[x] = i } }
        {
            key = $1; sub(/:$/, "", key)
            if (base(key) in wanted) line[wanted[base(key)]] = $0
        }
        END {
            for (i = 1; i <= n; i++) {
                if (!(i in line)) { print "missing " w[i] > "/dev/stderr"; exit 1 }
                m = split(line[i], f, " "); sub(/:$/, "", f[1])
                for (j = m; j >= 2; j--) if (!(f[j] in seen)) { seen[f[j]] = 1; print f[j] }
                if (!(f[1] in seen)) { seen[f[1]] = 1; print f[1] }
            }
        }' "$dep"
}

# Unpacks the vmlinux ELF image inside a bzImage: find each compression
# magic, decompress from there, keep the first result that is an ELF file.
extract_vmlinux() {
    local in=$1 out=$2 magic tool off
    for pair in '\x1f\x8b\x08:gzip -dc' '\xfd\x37\x7a\x58\x5a\x00:xz -dc' \
                '\x28\xb5\x2f\xfd:zstd -dcq' '\x42\x5a\x68:bzip2 -dc' '\x02\x21\x4c\x18:lz4 -dc'; do
        magic=${pair%%:*} tool=${pair#*:}
        command -v "${tool%% *}" >/dev/null || continue
        for off in $(LC_ALL=C grep -obUaP "$magic" "$in" | cut -d: -f1); do
            tail -c "+$((off + 1))" "$in" | $tool > "$out" 2>/dev/null
            [ "$(head -c 4 "$out" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] && return 0
        done
    done
    rm -f "$out"
    return 1
}

# Fetches and unpacks one kernel package into the cache:
#   <dir>/vmlinuz, <dir>/vmlinux (when it can be extracted), <dir>/kver,
#   <dir>/root/usr/lib/modules/<kver>/  the sound modules and what the boot
#                                       needs, with depmod's indexes,
#   <dir>/initrd/*.ko, <dir>/initrd/load  uncompressed boot modules in order.
populate_kernel() {
    local pkg=$1 ver=$2 dest=$3 tmp kver tree full mod tool
    for tool in apt-get dpkg-deb depmod; do
        command -v "$tool" >/dev/null || { echo "$tool not found (install apt, dpkg, kmod)" >&2; return 1; }
    done

    tmp=$(mktemp -d "$cache_root/.new.XXXXXX") || return 1
    (
        set -e
        cd "$tmp"
        apt-get download -q "$pkg=$ver" > apt.log 2>&1 || { tail -n 1 apt.log >&2; exit 1; }
        dpkg-deb -x ./*.deb pkg
        rm -f ./*.deb
        full=$(ls -d pkg/lib/modules/* pkg/usr/lib/modules/* 2>/dev/null | head -n 1)
        kver=${full##*/}
        echo "$kver" > kver
        cp "pkg/boot/vmlinuz-$kver" vmlinuz
        if grep -q '^CONFIG_PVH=y' "pkg/boot/config-$kver"; then
            extract_vmlinux vmlinuz vmlinux || true
        fi
        # depmod looks under lib/ or usr/lib/ depending on its version.
        mkdir -p full/usr/lib/modules root/usr/lib/modules
        ln -s usr/lib full/lib
        ln -s usr/lib root/lib
        mv "$full" full/usr/lib/modules/
        depmod -b full "$kver"
        full=full/usr/lib/modules/$kver
        tree=root/usr/lib/modules/$kver
        mkdir -p "$tree" initrd
        cp "$full"/modules.builtin* "$full"/modules.order "$tree"/
        (cd "$full" && cp -a --parents kernel/sound "$tmp/$tree/")
        load_order "$full/modules.dep" $boot_modules > order
        while read -r mod; do
            (cd "$full" && cp -a --parents "$mod" "$tmp/$tree/")
            case $mod in
                *.ko) cp "$full/$mod" initrd/ ;;
                *.ko.xz) xz -dc "$full/$mod" > "initrd/$(basename "$mod" .xz)" ;;
                *.ko.zst) zstd -dcq "$full/$mod" > "initrd/$(basename "$mod" .zst)" ;;
                *.ko.gz) gzip -dc "$full/$mod" > "initrd/$(basename "$mod" .gz)" ;;
            esac
            mod=${mod##*/}
            echo "${mod%.ko*}.ko" >> initrd/load
        done < order
        depmod -b root "$kver"
        rm -rf pkg full order apt.log
    ) || { rm -rf "$tmp"; return 1; }
    # Another run may have finished the same kernel meanwhile: keep theirs.
    mv -T "$tmp" "$dest" 2>/dev/null || rm -rf "$tmp"
    [ -f "$dest/kver" ]
}

# Which kernel linux-image-amd64 currently points at. apt-cache takes a couple
# of seconds here (no binary package cache), so the answer is kept until the
# package lists change.
lists_stamp=$(stat -c '%n %Y %s' /var/lib/apt/lists/*Packages* 2>/dev/null | md5sum)
{ read -r kpkg kver_pkg stamp < "$cache_root/archive-kernel"; } 2>/dev/null
if [ "${stamp:-}" != "${lists_stamp%% *}" ] || [ -z "$kver_pkg" ]; then
    read -r kpkg kver_pkg < <(apt-cache show --no-all-versions linux-image-amd64 2>/dev/null |
        awk '$1 == "Depends:" { for (i = 2; i <= NF; i++) if ($i ~ /^linux-image-/) {
                 v = ($(i + 1) == "(=") ? $(i + 2) : ""; sub(/[),]+$/, "", v); sub(/,$/, "", $i); print $i, v; exit } }')
    if [ -n "${kpkg:-}" ] && [ -z "${kver_pkg:-}" ]; then
        kver_pkg=$(apt-cache show --no-all-versions "$kpkg" 2>/dev/null | awk '$1 == "Version:" { print $2; exit }')
    fi
    [ -n "${kver_pkg:-}" ] && echo "$kpkg $kver_pkg ${lists_stamp%% *}" > "$cache_root/archive-kernel"
fi
kdir=
why=
if [ -n "${kpkg:-}" ] && [ -n "${kver_pkg:-}" ]; then
    kdir=$cache_root/${kpkg}_$kver_pkg
    if [ ! -f "$kdir/kver" ]; then
        # One download at a time when several runs start on a fresh machine;
        # whoever holds the lock may also sweep what interrupted runs left.
        exec 8> "$cache_root/.lock"
        flock 8
        rm -rf "$cache_root"/.new.*
        if [ ! -f "$kdir/kver" ]; then
            err=$(populate_kernel "$kpkg" "$kver_pkg" "$kdir" 2>&1) || { why="cannot fetch $kpkg $kver_pkg: ${err##*$'\n'}"; kdir=; }
        fi
        exec 8>&-
    fi
else
    why="apt knows no linux-image-amd64 (run apt-get update)"
fi
if [ -z "$kdir" ]; then
    # Offline, or apt lists missing: any kernel cached earlier will do.
    kdir=$(ls -dt "$cache_root"/linux-image-*/ 2>/dev/null | while read -r d; do [ -f "$d/kver" ] && { echo "${d%/}"; break; }; done)
    [ -n "$kdir" ] || fail "no kernel: $why, and none is cached in $cache_root"
fi
kver=$(cat "$kdir/kver")
kernel=$kdir/vmlinux
[ -f "$kernel" ] || kernel=$kdir/vmlinuz

# --- the initramfs ----------------------------------------------------------

tmp=$(mktemp -d "${TMPDIR:-/tmp}/run-in-vm.XXXXXX") || fail "cannot create a temporary folder"
qemu_pid=
cleanup() {
    [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'fail "interrupted"' INT TERM HUP

ird=$tmp/initramfs
mkdir -p "$ird"/{bin,cfg,modules,proc,sys,dev,lower,rw,newroot}
cp "$busybox" "$ird/bin/busybox"
cp "$kdir"/initrd/*.ko "$kdir/initrd/load" "$ird/modules/"

printf '%s\n' "$project" > "$ird/cfg/project"
printf '%s\n' "$cwd" > "$ird/cfg/cwd"
printf '%s\n' "$kver" > "$ird/cfg/kver"
printf '%s\n' "$kdir/root/usr/lib/modules/$kver" > "$ird/cfg/modtree"
printf '%s\n' "$(id -u)" > "$ird/cfg/uid"
printf '%s\n' "$(id -g)" > "$ird/cfg/gid"
id -G | tr ' ' ',' > "$ird/cfg/groups"
hostname > "$ird/cfg/hostname" 2>/dev/null || echo localhost > "$ird/cfg/hostname"
printf '%s\0' "$@" > "$ird/cfg/argv"
{
    env -0 | grep -zvE '^(DISPLAY|WAYLAND_DISPLAY|XAUTHORITY|XDG_RUNTIME_DIR|XDG_SESSION_[A-Z_]*|DBUS_SESSION_BUS_ADDRESS|SSH_AUTH_SOCK|SSH_AGENT_PID|GPG_AGENT_INFO|TMUX|TMUX_PANE|LANG|LANGUAGE|LC_[A-Z_]*|PWD|OLDPWD|SHLVL|_)='
    printf '%s\0' LANG=C.UTF-8 "PWD=$cwd"
    [ -n "${USER:-}" ] || printf 'USER=%s\0' "$(id -un)"
} > "$ird/cfg/env"

# Runs inside the chroot with bash from the host's root.
cat > "$ird/cfg/runner" <<'EOF'
exec < /dev/null > "$1" 2> "$2"
cd -- "$(< /run/vm/cwd)" || exit 125
mapfile -d '' envv < /run/vm/env
mapfile -d '' argv < /run/vm/argv
uid=$(< /run/vm/uid)
if [ "$uid" = 0 ]; then
    exec /usr/bin/env -i "${envv[@]}" "${argv[@]}"
else
    exec /usr/bin/env -i "${envv[@]}" /usr/bin/setpriv --reuid="$uid" --regid="$(< /run/vm/gid)" \
        --groups="$(< /run/vm/groups)" -- "${argv[@]}"
fi
EOF

cat > "$ird/init" <<'EOF'
#!/bin/busybox sh
export PATH=/bin
/bin/busybox --install -s /bin
say() { echo "init: $*" > /dev/console; }
status() { [ -n "$STATUS" ] && echo "$*" > "$STATUS"; }
# Any process still running besides us (kernel threads have no executable).
leftovers() {
    for p in /proc/[0-9]*; do
        [ "${p#/proc/}" != 1 ] && [ -e $p/exe ] && return 0
    done
    return 1
}
# Lets what the command left behind exit cleanly before the power goes.
halt_now() {
    kill -TERM -1 2>/dev/null
    for i in 1 2 3 4 5 6 7 8 9 10; do leftovers || break; sleep 0.1; done
    kill -KILL -1 2>/dev/null
    sync; umount /newroot"$(cat /cfg/project)" 2>/dev/null; sync
    poweroff -f
}
die() { say "$*"; status "error $*"; halt_now; }

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# The kernel hands unknown "name=value" boot parameters to us as variables.
if [ -n "${run_in_vm_hang:-}" ]; then
    say "hanging before the start line, as RUN_IN_VM_TEST_HANG asks"
    while :; do sleep 3600; done
fi
# The host waits for this line to know that the guest runs.
say "started"
for m in $(cat /modules/load); do
    insmod /modules/$m || say "cannot load $m"
done

# Ports are told apart by the names the host gave them.
STATUS=
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    for p in /sys/class/virtio-ports/*; do
        [ -e "$p/name" ] || continue
        n=$(cat "$p/name"); d=/dev/${p##*/}
        [ -c "$d" ] || continue
        case $n in
            run.stdout) OUT=$d ;; run.stderr) ERR=$d ;; run.status) STATUS=$d ;;
        esac
    done
    [ -n "$OUT" ] && [ -n "$ERR" ] && [ -n "$STATUS" ] && break
    sleep 0.05
done
[ -n "$STATUS" ] || die "the virtio ports did not appear"

project=$(cat /cfg/project)
R=/newroot
opts=trans=virtio,version=9p2000.L,msize=512000
mount -t 9p -o $opts,cache=loose,ro hostroot /lower || die "cannot mount the host's root"
mount -t tmpfs -o mode=755 rw /rw && mkdir /rw/upper /rw/work
mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work overlay $R ||
    die "cannot mount the overlay root"
mount -t proc proc $R/proc
mount -t sysfs sysfs $R/sys
mount -t devtmpfs devtmpfs $R/dev
mkdir -p $R/dev/pts $R/dev/shm
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts $R/dev/pts
mount -t tmpfs -o mode=1777 shm $R/dev/shm
ln -sf /proc/self/fd $R/dev/fd
ln -sf /proc/self/fd/0 $R/dev/stdin
ln -sf /proc/self/fd/1 $R/dev/stdout
ln -sf /proc/self/fd/2 $R/dev/stderr
chmod 666 $R/dev/snd/* 2>/dev/null
mount -t tmpfs -o mode=1777 tmp $R/tmp
mount -t tmpfs -o mode=755 run $R/run
mkdir -p -m 1777 $R/run/lock
mkdir -p $R/run/vm
cp /cfg/* $R/run/vm/
kver=$(cat /cfg/kver)
mkdir -p $R/lib/modules/$kver && mount --bind /lower"$(cat /cfg/modtree)" $R/lib/modules/$kver
mkdir -p $R"$project"
mount -t 9p -o $opts,cache=mmap project $R"$project" || die "cannot mount the project folder $project"
hostname "$(cat /cfg/hostname)"
ip link set lo up 2>/dev/null

# Tells the host that the command is about to run: from here on, a qemu
# crash fails the run instead of booting again. The write returns once qemu
# has been notified (an eventfd, under TCG as under KVM), not once it has
# stored the line; qemu stores it from its main loop, in the same or an
# earlier round than the one that takes the first 9p request made after it.
# A 9p answer takes at least one more round, and nothing of the command runs
# before 9p reads have loaded it, so the line is in the host's file before
# the command can do anything.
status command || die "cannot write to the status port"
# The runner opens the ports itself, so that our shell's own notes
# ("Killed") go to the console and not into the command's stderr.
chroot $R /bin/bash /run/vm/runner "$OUT" "$ERR"
rc=$?
if [ "$rc" = 125 ] && [ ! -d $R"$(cat /cfg/cwd)" ]; then
    die "the working folder $(cat /cfg/cwd) is missing in the guest"
fi
status "exit $rc"
halt_now
EOF
chmod 755 "$ird/init" "$ird/bin/busybox"

(cd "$ird" && find . | "$busybox" cpio -o -H newc -R 0:0 2>/dev/null) > "$tmp/initrd" ||
    fail "cannot build the initramfs"

# --- the virtual machine ----------------------------------------------------

# Some machines that are virtual themselves have a /dev/kvm that opens but
# cannot run this guest: qemu starts, the guest prints nothing, qemu logs
# "KVM internal error. Suberror: 1 ... emulation failure" and stays alive
# with the guest stopped, whatever -cpu it is given. Left alone, such a run
# would sit there for its whole --timeout. So init prints "init: started" on
# the console first thing, and a KVM boot gets 25 s to show that line, more
# than even a software-emulated boot needs: when it does not, or when qemu
# reports a KVM internal error, that qemu is stopped and the guest boots again
# under software emulation (TCG). A TCG boot takes 4 to 10 s to get there,
# under 30 s even with four guests sharing two busy cores; one that does not
# show the line within 150 s fails the run, with the console's last lines,
# instead of waiting out --timeout.
#
# qemu can also crash: Debian's qemu 7.2 under TCG has died from SIGSEGV a
# couple of seconds into a boot, about once in a hundred boots, and a test
# run boots a dozen times. Init writes "command" on the status port right
# before it runs the command. A qemu that dies from a signal without that
# line in the status file has run none of the command, so the guest boots
# again, as often as twice in a run: a third crash points at something
# steadier than bad luck, and each boot may take half a minute on a loaded
# machine. One that dies after it fails the run: the command may have done
# part of its work, and running it again could do that part twice. Each boot
# is started, waited for until init starts (or stopped when it does not) and
# then until qemu ends, and only then is the outcome looked at; every boot
# after the first gets what is left of --timeout.

# Without AVX the emulated CPU boots faster (the kernel and glibc pick
# AVX code paths that are slow to emulate); builds here target baseline x86-64.
cpu=max,-avx,-avx2,-fma,-f16c,-vaes,-vpclmulqdq

cmdline="console=ttyS0 quiet loglevel=4 panic=-1 rdinit=/init tsc=reliable no_timer_check"
# Mostly time savers for an emulated CPU: PCI interrupts from the BIOS table
# instead of slow ACPI link evaluation, no read-only remapping of the
# kernel, no crypto self-tests.
cmdline+=" pci=noacpi rodata=off cryptomgr.notests mitigations=off"
cmdline+=" i8042.noaux i8042.nomux i8042.nopnp 8250.nr_uarts=1"

have_kvm=
[ -r /dev/kvm ] && [ -w /dev/kvm ] && have_kvm=1

boot=0
run=
# Boots the guest in a fresh folder $run (fifos, console, status and qemu
# log of this boot only) and starts the readers of its ports.
#   start_vm kvm|tcg hang(0|1) seconds-left
start_vm() {
    local accel=(-accel "tcg,thread=multi") append=$cmdline qrun
    boot=$((boot + 1))
    run=$tmp/boot$boot
    mkdir "$run" || fail "cannot create $run"
    for ch in out err; do
        mkfifo "$run/$ch.in" "$run/$ch.out" || fail "cannot create fifos in $run"
    done
    : > "$run/status"; : > "$run/console"
    [ "$1" = kvm ] && [ -n "$have_kvm" ] && accel=(-accel kvm)
    [ "$2" = 1 ] && append+=" run_in_vm_hang=1"
    qrun=${run//,/,,}   # qemu option values double their commas

    # A qemu killed by signal N comes back as exit 128+N from the shell in
    # between: timeout would die from the same signal itself, and bash would
    # then print its own note about it ("line 9: 123 Segmentation fault
    # timeout ...") on our stderr. The shell's note goes to qemu.log. The
    # shell outlives the SIGTERM that timeout sends to the whole group, so
    # that timeout stays to send its SIGKILL to a qemu that ignored it.
    timeout --kill-after=5 "$3" sh -c 'trap : TERM INT HUP; "$@"; exit $?' sh qemu-system-x86_64 \
        -nodefaults -no-user-config -no-reboot -display none -vga none \
        -machine pc "${accel[@]}" -cpu "$cpu" -smp 2 -m 1536 \
        -kernel "$kernel" -initrd "$tmp/initrd" -append "$append" \
        -chardev "file,id=console,path=$qrun/console" -serial chardev:console \
        -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap" \
        -virtfs "local,path=${project//,/,,},mount_tag=project,security_model=none,multidevs=remap" \
        -device virtio-serial-pci \
        -chardev "pipe,id=out,path=$qrun/out" -device virtserialport,chardev=out,name=run.stdout \
        -chardev "pipe,id=err,path=$qrun/err" -device virtserialport,chardev=err,name=run.stderr \
        -chardev "file,id=status,path=$qrun/status" -device virtserialport,chardev=status,name=run.status \
        < /dev/null > "$run/qemu.log" 2>&1 &
    qemu_pid=$!

    # If our own stdout goes away (| head), keep draining so the guest never
    # blocks on a full port.
    (trap '' PIPE; cat "$run/out.out" 2>/dev/null || cat "$run/out.out" > /dev/null) &
    out_pid=$!
    (trap '' PIPE; cat "$run/err.out" >&2 2>/dev/null || cat "$run/err.out" > /dev/null) &
    err_pid=$!
    con_pid=
    if [ -n "${RUN_IN_VM_CONSOLE:-}" ]; then
        tail -n +1 -s 0.1 -f --pid="$qemu_pid" "$run/console" >&2 &
        con_pid=$!
    fi
}

# Waits for qemu and the readers of its ports; sets qemu_rc.
reap_vm() {
    wait "$qemu_pid"
    qemu_rc=$?
    qemu_pid=
    # A reader still blocked in open() (qemu never opened its end) is released
    # by a writer that comes and goes; it then reads end-of-file.
    for ch in out err; do
        exec 5<>"$run/$ch.out"
        exec 5>&-
    done
    wait "$out_pid" "$err_pid"
    [ -n "$con_pid" ] && wait "$con_pid"
}

# Waits until init has printed its start line (0), qemu has exited without
# it (1), the bound has passed (2) or, on a KVM boot, qemu has reported a
# KVM internal error (3).
#   wait_for_start kvm|tcg seconds
wait_for_start() {
    local deadline=$((SECONDS + $2))
    while :; do
        grep -q 'init: started' "$run/console" && return 0
        if ! kill -0 "$qemu_pid" 2>/dev/null; then
            grep -q 'init: started' "$run/console" && return 0
            return 1
        fi
        [ "$1" = kvm ] && grep -q 'KVM internal error' "$run/qemu.log" && return 3
        [ "$SECONDS" -ge "$deadline" ] && return 2
        sleep 0.1
    done
}

console_tail() {
    tr -d '\r' < "$run/console" | grep -v '^\s*$' | tail -n "$1"
}

# Reads what init wrote on this boot's status port: ran=1 once it was about
# to start the command, result and detail from its "exit N" or "error ..."
# line.
read_status() {
    local word more
    ran='' result='' detail=''
    while read -r word more || [ -n "$word" ]; do
        case $word in
            command) ran=1 ;;
            exit | error) [ -n "$result" ] || { result=$word; detail=$more; } ;;
        esac
    done < "$run/status"
}

# True when timeout ended qemu for the whole-run bound: 124, or 137 once its
# kill came after the bound (a SIGKILL before it came from elsewhere, such as
# the kernel's out-of-memory killer).
timed_out() {
    [ "$qemu_rc" = 124 ] || { [ "$qemu_rc" = 137 ] && [ $((SECONDS - vm_start)) -ge "$timeout_s" ]; }
}

# Prints the name of the signal that ended qemu (SEGV for exit 139), nothing
# when none did or when timeout stopped it.
qemu_signal() {
    [ "$qemu_rc" -gt 128 ] && [ "$qemu_rc" -le 192 ] && ! timed_out &&
        kill -l $((qemu_rc - 128)) 2>/dev/null
}

# Copies the console's last lines to stderr and prints where the reader
# finds them, for the message that follows.
show_console() {
    local tail
    tail=$(console_tail 15)
    if [ -n "$tail" ]; then
        printf '%s\n' "$tail" | sed 's/^/  console: /' >&2
        echo "the console's last lines are above"
    else
        echo "its console stayed empty"
    fi
}

# RUN_IN_VM_TEST_HANG makes the first boot count as a KVM boot even where
# there is no KVM (it then runs under TCG), so that the fall-back shows here.
kind=tcg
if [ "$accel_choice" = auto ] && { [ -n "$have_kvm" ] || [ -n "$test_hang" ]; }; then
    kind=kvm
fi
hang=$([ -n "$test_hang" ] && echo 1 || echo 0)
crash_reboots=2
crashes=0
vm_start=$SECONDS
left=$timeout_s
while :; do
    start_vm "$kind" "$hang" "$left"
    [ "$test_hang" = every ] || hang=0
    if [ "$kind" = kvm ]; then
        wait_for_start kvm "$kvm_bound"
    else
        wait_for_start tcg "$tcg_bound"
    fi
    waited=$?
    # Started: let it run to its end. Not started in time: stop it.
    [ "$waited" -ge 2 ] && kill "$qemu_pid" 2>/dev/null
    reap_vm
    read_status
    sig=
    [ "$waited" -le 1 ] && sig=$(qemu_signal)
    if [ -n "$ran" ]; then
        break   # whatever happened, the command is not run again
    elif [ -n "$sig" ]; then
        crashes=$((crashes + 1))
        [ "$crashes" -le "$crash_reboots" ] ||
            fail "qemu died from SIG$sig before the command started, in $crashes boots of this run: giving up"
        printf 'run-in-vm: qemu died from SIG%s before the command started; booting the guest again\n' "$sig" >&2
    elif [ "$kind" = kvm ] && [ "$waited" != 0 ]; then
        printf 'run-in-vm: %s\n' "KVM could not run the guest; using software emulation" >&2
        kind=tcg
    elif [ "$waited" -ge 2 ]; then
        fail "the guest did not start within $tcg_bound s under software emulation ($(show_console))"
    else
        break   # qemu ended early or the guest halted: said below
    fi
    left=$((timeout_s - (SECONDS - vm_start)))
    [ "$left" -gt 0 ] || fail "timed out after $timeout_s s (the whole run, boot included)"
done

if timed_out; then
    fail "timed out after $timeout_s s (the whole run, boot included)"
fi
case $result in
    exit)
        [[ $detail =~ ^[0-9]+$ ]] || fail "the guest returned a malformed exit code: $detail"
        exit "$detail" ;;
    error)
        fail "guest: $detail" ;;
esac
if [ -n "$sig" ]; then
    fail "qemu died from SIG$sig after the command had started; not running it again ($(show_console))"
fi
if [ "$qemu_rc" != 0 ]; then
    fail "qemu failed (exit $qemu_rc): $(grep -v '^\s*$' "$run/qemu.log" | tail -n 1)"
fi
last=$(console_tail 1)
fail "the guest stopped without returning an exit code${last:+ (last console line: $last)}"
