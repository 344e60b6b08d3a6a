#!/bin/bash
# Boots emulated boards (systemd as PID 1), each of a Debian release, userland architecture and
# kernel, with that release's package for that architecture installed into its image, as an image
# builder would. On each, over ssh: tests/board_checks.sh, what only a board can show (the first
# boot of the image, its purge, an ARMv6 board refused, the upgrade from the previous release with
# an owner's choice applied, this release from the signed repository with apt), then the package's
# own as-installed tests (debian/tests): each by its script, but those that reboot the board by
# Debian's autopkgtest, with a drop-in of the owner's and a masked announcement on the
# board meanwhile, both checked as they were afterwards.
# Usage, as root: tests/board_test.sh DEBDIR WORKDIR CACHEDIR RELEASE:ARCH:KERNEL:CHOICE:TESTS...
#   DEBDIR holds RELEASE/nmea-relay_*_ARCH.deb, previous/RELEASE/nmea-relay_*_ARCH.deb (the
#   previous release's) and repo/ (the signed repository of make repo, with its key). ARCH:
#   amd64, armhf or arm64, the userland; KERNEL: Debian's amd64 (qemu-system-x86_64, q35: a PC),
#   armmp-lpae (armhf, qemu-system-arm) or arm64 (qemu-system-aarch64, cortex-a72; under an armhf
#   userland, as on a Raspberry Pi 4 or 5 running the 32-bit OS). CHOICE: what the owner did to
#   the previous release before the upgrade: disabled, masked, drop-in, or nothing. TESTS: the
#   tests of debian/tests/control to run, comma-separated: each by its script over ssh (the same
#   checks, without autopkgtest's minutes of preparation), a needs-reboot one by autopkgtest.
#   While DEBDIR/building exists (make test-board builds the packages meanwhile, and stops the
#   boards if that fails), a board waits for it to go before it takes them; it takes one package
#   each, checked against SHA256SUMS.
#   Environment variables RELAY_* are handed to the tests.
# The root file system of a release and userland holds the kernels of all the boards given for it;
# it is built once into CACHEDIR/RELEASE-ARCH/, as a tarball, and reused while what goes into it is
# unchanged. Every line printed names its board.
set -euo pipefail
debs=$(realpath -m "$1") works=$2 cache=$3
shift 3
top=$(dirname "$(dirname "$(realpath "$0")")")

[ "$(id -u)" = 0 ] || { echo "board test: needs root (chroot, binfmt_misc, image ownership)"; exit 1; }
# The as-installed tests' time limits are real hardware's, times this for emulation (TCG): a
# killed relay, allowed 5 s, was back after 2 to 8 s on emulated boards two at a time, and once
# after more than 15 s on an armhf board beside two others.
export RELAY_TIME_SCALE=${RELAY_TIME_SCALE:-5}
mkdir -p "$works" "$cache"
works=$(realpath "$works") cache=$(realpath "$cache")

# ARM programs run on this machine through qemu-user-static, also inside a chroot.
[ -e /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
for interpreter in arm aarch64; do
    [ -e /proc/sys/fs/binfmt_misc/qemu-$interpreter ] ||
        cat /usr/lib/binfmt.d/qemu-$interpreter.conf >/proc/sys/fs/binfmt_misc/register
done

# What every board takes: the tests' source tree, as autopkgtest takes it (the working tree
# without builds), and the key of this machine's ssh.
if [ -z "${BOARD_SET-}" ]; then
    export BOARD_SET="$*"
    rm -rf "$works/source" && mkdir -p "$works/source"
    tar -c -C "$top" --exclude-vcs --exclude='./build*' . | tar -x -C "$works/source"
    # A built tree to autopkgtest (debian/files is there): it takes the package given to it, and
    # neither builds the source nor installs dpkg-dev on a board that reaches no archive.
    touch "$works/source/debian/files"
    [ -f "$works/ssh-key" ] || ssh-keygen -q -t ed25519 -N '' -C 'board test' -f "$works/ssh-key"
fi

# Several boards: four at a time. A board's emulator takes about half a processor: its tests wait
# in part (the port held, a retry timer, reboots, the watch's judgements), and a root file system
# is built mostly waiting on the archive and the disk. Each gets a port of its own on this
# machine's loopback for its ssh.
if [ $# -gt 1 ]; then
    # Every board's root file system at once, ahead of the boards (BOARD_AHEAD): on a fresh machine
    # one takes minutes, mostly downloads and dpkg under qemu-user, and made in its board's turn
    # it would wait for the boards before it. A board whose root file system is being made waits
    # for it.
    printf '%s\n' "$@" | BOARD_AHEAD=yes xargs -P "$#" -I{} "$0" "$debs" "$works" "$cache" {} &
    printf '%s\n' "$@" | xargs -P 4 -I{} "$0" "$debs" "$works" "$cache" {} || true
    wait
    # The failures again, last: a log's end is what its reader sees first.
    failed=$(for board in "$@"; do
        IFS=: read -r release arch kernel _ <<<"$board"
        [ -e "$works/$release-$arch-$kernel/passed" ] && continue
        printf ' %s' "$board"
        { grep -h -A 12 '^FAILED' "$works/$release-$arch-$kernel/results" ||
            tail -n 5 "$works/$release-$arch-$kernel/results"; } 2>/dev/null |
            sed "s/^/    $release $arch, $kernel kernel: /" >&2
    done)
    [ -z "$failed" ] || { echo "boards that failed:$failed"; exit 1; }
    echo "all $# boards passed"
    exit 0
fi

IFS=: read -r release arch kernel choice tests <<<"$1"
# Its ssh port: 22100 and its place in the set.
port=$(tr ' ' '\n' <<<"$BOARD_SET" | grep -nxF "$1" | cut -d: -f1 | head -n 1)
port=$((22100 + port))
work=$works/$release-$arch-$kernel
board="$release $arch, $kernel kernel"
say() { echo "board $board: $*"; }
. "$top/tools/chroot.sh"
mkdir -p "$work"
rm -f "$work/passed" "$work/emulator.log"
# Each stage's line gives its time and, while the board runs, the processor time that its emulator
# took meanwhile: four boards at a time share two processors, so a stage's time depends on the
# others' load, and the emulator's processor time is what a cut saves.
stage() {
    local used=
    [ -z "${emulator-}" ] || used=$(emulator_seconds)
    say "$(printf '%-42s %4d s' "$1" $((SECONDS - started)))${used:+, the emulator $((used - emulated)) s of processor time}"
    started=$SECONDS emulated=${used:-0}
}
# The emulator's processor time since it started, in whole seconds (timeout is its parent).
emulator_seconds() {
    local pid
    pid=$(pgrep -P "$emulator" | head -n 1)
    [ -z "$pid" ] || awk -v tick="$(getconf CLK_TCK)" '{ print int(($14 + $15) / tick) }' "/proc/$pid/stat" 2>/dev/null || true
}
started=$SECONDS emulated=0

# kernel_of KERNEL: what boots it: its architecture, the emulator, the console, the devices of the
# disk and of the network, and the drivers that the initramfs needs for that disk.
kernel_of() {
    case $1 in
        # Two processors and the kernel's defaults: the 32-bit kernel with one processor and without
        # mitigations ran the checks several times slower, past the tests' time limits.
        armmp-lpae) kernel_arch=armhf qemu=(qemu-system-arm -M virt -cpu cortex-a15 -smp 2) kernel_options= ;;
        # One processor: beside the other boards, a second one costs this machine more than it
        # gains the board. No mitigations of processor flaws, which an emulator does not have, and
        # no KASLR, which forces them too: their page table switch at every system call empties
        # the emulator's TLB. The figures are in doc/measurements.md.
        arm64) kernel_arch=arm64 qemu=(qemu-system-aarch64 -M virt -cpu cortex-a72 -smp 1) kernel_options="mitigations=off nokaslr" ;;
        # A named CPU, not -cpu max, whose 5-level paging and other features Debian 13's kernel
        # does not run reliably under TCG. Two processors: with one, a PC's boot is so serialized
        # that the relay, started first, misses its time to open the port. No mitigations, as on
        # arm64: Nehalem has no PCID, so page table isolation would empty the TLB at every
        # system call.
        amd64) kernel_arch=amd64 qemu=(qemu-system-x86_64 -M q35 -cpu Nehalem -accel tcg -smp 2) kernel_options=mitigations=off ;;
        *) say "no such kernel: $1"; exit 1 ;;
    esac
    if [ "$kernel_arch" = amd64 ]; then
        console=ttyS0 disk_device=virtio-blk-pci net_device=virtio-net-pci drivers="virtio_pci virtio_blk ext4"
    else
        console=ttyAMA0 disk_device=virtio-blk-device net_device=virtio-net-device drivers="virtio_mmio virtio_blk ext4"
    fi
}
# The kernels of every board of this release and userland: all of make test-board's, or this one.
kernels=$(for other in ${BOARD_SET:-$1}; do
    IFS=: read -r other_release other_arch other_kernel _ <<<"$other"
    [ "$other_release:$other_arch" != "$release:$arch" ] || echo "$other_kernel"
done | sort -u)
# The tests' dependencies are in the image already: a board reaches no archive.
packages=systemd-sysv,udev,iproute2,initramfs-tools,openssh-server,apt-utils,avahi-daemon,avahi-utils
architectures=$arch all_drivers=
for each in $kernels; do
    kernel_of "$each"
    package=linux-image-$each
    [ "$kernel_arch" = "$arch" ] || package+=:$kernel_arch
    packages+=,$package architectures+=,$kernel_arch all_drivers+=" $drivers"
done
# The userland's architecture first: mmdebstrap takes the first for the chroot's own.
architectures=$(tr , '\n' <<<"$architectures" | awk '!seen[$0]++' | paste -sd,)
kernel_of "$kernel"
# How long the emulator may run, against a hang: about twice the longest run seen with two other
# boards and piuparts beside it (doc/measurements.md). A PC, a board that runs more than one test,
# reboots twice and has the port held for minutes, and so gets more than an ARM board, which runs
# one test. RELAY_PORT_HELD holds the port longer, and the limit grows by as much.
if [[ $tests == *,* ]]; then boot_limit=5200; else boot_limit=1600; fi
boot_limit=$((boot_limit + ${RELAY_PORT_HELD:-0}))

arch-test "$arch" >/dev/null

# The root file system: the release from the archive apt already uses, the kernels, iproute2 for
# the boat's and the marina's network namespaces, ssh and what autopkgtest and the tests use,
# and an initramfs with just the disk's drivers (Debian's default one takes minutes to build under
# emulation). A kernel of another architecture than the userland comes from dpkg's multiarch, as
# the 32-bit Raspberry Pi OS has its 64-bit one. The kernel's and the triggers' initramfs builds
# are put off to one build at the end, for each kernel: each takes a minute under emulation. The
# kernels' modules for sound, graphics, cameras, wireless, Bluetooth and network cards, which no
# board here has, are left out: under emulation dpkg unpacks and depmod reads every module
# (Debian 13's arm64 kernel has 4,352, compressed). Boards of one release and userland share the
# root file system: the first to come builds it, the others wait.
rootfs=$cache/$release-$arch/rootfs.tar
mkdir -p "${rootfs%/*}"
# Its apt sources and, loading the disk's drivers early, a hook that initramfs-tools runs at its
# build: written beside it, under its lock, as its board and the one making it ahead both come.
sources=${rootfs%/*}/sources
export initramfs_hook=${rootfs%/*}/initramfs-hook
exec 9>"$rootfs.lock"
flock 9
chroot_sources "$release" >"$sources"
{
    echo '#!/bin/sh'
    # shellcheck disable=SC2016 # the hook's own $1, when initramfs-tools runs it
    echo '[ "$1" = prereqs ] && exit 0'
    echo '. /usr/share/initramfs-tools/hook-functions'
    echo "for m in $(tr ' ' '\n' <<<"$all_drivers" | sort -u | paste -sd' '); do force_load \$m; done"
} >"$initramfs_hook"
# shellcheck disable=SC2016,SC2046 # the hooks' shell expands them ($1: the chroot); one --dpkgopt a directory
made=$(chroot_tarball "$rootfs" "$initramfs_hook" "$release" "$sources" --variant=apt \
    --architectures="$architectures" --include="$packages" \
    $(for unused in sound drivers/gpu drivers/media drivers/net/wireless drivers/net/ethernet \
        drivers/infiniband drivers/staging drivers/iio drivers/bluetooth net/bluetooth net/mac80211 \
        net/wireless; do printf ' --dpkgopt=path-exclude=*/modules/*/kernel/%s/*' "$unused"; done) \
    --essential-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/etc/initramfs-tools/hooks"
        echo MODULES=list >"$1/etc/initramfs-tools/conf.d/board"
        install -m 755 "$initramfs_hook" "$1/etc/initramfs-tools/hooks/board"
        chroot "$1" dpkg-divert --quiet --local --rename --add /usr/sbin/update-initramfs
        ln -s /bin/true "$1/usr/sbin/update-initramfs"' \
    --customize-hook='rm "$1/usr/sbin/update-initramfs"
        chroot "$1" dpkg-divert --quiet --local --rename --remove /usr/sbin/update-initramfs
        chroot "$1" update-initramfs -c -k all >"$1/initramfs.log" 2>&1 || { cat "$1/initramfs.log"; exit 1; }
        rm "$1/initramfs.log"' \
    --customize-hook='echo board >"$1/etc/hostname"
        ln -sf /dev/null "$1/etc/systemd/system/apt-daily.timer"
        ln -sf /dev/null "$1/etc/systemd/system/apt-daily-upgrade.timer"')
flock -u 9
if [ -n "${BOARD_AHEAD-}" ]; then
    stage "root file system ${made%% *}, ahead of the board"
    exit 0
fi
stage "root file system ${made%% *}"
for ((waited = 0; waited < 1800; waited += 5)); do
    [ -e "$debs/building" ] || break
    sleep 5
done
# This run's packages alone: the one of this release and architecture, of this tree's version and
# as make deb summed it; the previous release's, older.
debs_of() { compgen -G "$1" || true; }
mapfile -t found < <(debs_of "$debs/$release/nmea-relay_*_$arch.deb")
mapfile -t found_previous < <(debs_of "$debs/previous/$release/nmea-relay_*_$arch.deb")
# shellcheck disable=SC2015 # either count wrong is a failure
[ "${#found[@]}" = 1 ] && [ "${#found_previous[@]}" = 1 ] || {
    say "FAILED: not one package each in $debs/$release and $debs/previous/$release: ${found[*]} ${found_previous[*]}"
    exit 1
}
deb=${found[0]} previous=${found_previous[0]}
[ -f "$debs/repo/nmea-relay-archive-keyring.gpg" ] || { say "FAILED: no repository in $debs/repo"; exit 1; }
version=$(dpkg-deb -f "$deb" Version)
tree_version=$(sed -n 's/^project(nmea-relay VERSION \([0-9.]*\) .*/\1/p' "$top/CMakeLists.txt")
# The version is the tree's, a Debian revision after it (1.4.1-1~deb12u1), or none (before 1.4.1).
[[ $version == "$tree_version"?(-+([0-9]))"~deb"+([0-9])u1 ]] || { say "FAILED: $deb is $version, not this tree's $tree_version"; exit 1; }
(cd "$debs/$release" && sha256sum --quiet -c --ignore-missing SHA256SUMS && grep -q " ${deb##*/}\$" SHA256SUMS) ||
    { say "FAILED: $deb is not the package that make deb summed in SHA256SUMS"; exit 1; }
dpkg --compare-versions "$(dpkg-deb -f "$previous" Version)" lt "$version" ||
    { say "FAILED: the previous release's $previous is not older than $version"; exit 1; }
say "testing $deb ($version, $(sha256sum "$deb" | cut -c1-16)...), upgrading from $(dpkg-deb -f "$previous" Version)"

# The image: the package installed with dpkg -i in a chroot, where no systemd runs. Beside it the
# previous release's package, the repository where a USB stick would be mounted, the checks, the
# key of this machine's ssh, and the board's address on QEMU's user network (restricted: it
# reaches this machine's forwarded port alone). The board has no other archive.
make_image() {
    rm -rf --one-file-system "$work/image" "$work/disk.img"
    mkdir "$work/image"
    tar -xf "$rootfs" -C "$work/image"
    cp "$work"/image/boot/vmlinuz-*-"$kernel" "$work/vmlinuz"
    cp "$work"/image/boot/initrd.img-*-"$kernel" "$work/initrd.img"
    cp "$deb" "$work/image/root/nmea-relay.deb"
    cp "$previous" "$work/image/root/nmea-relay-previous.deb"
    chroot "$work/image" dpkg -i /root/nmea-relay.deb >"$work/image.log" 2>&1 ||
        { sed "s/^/board $board: | /" "$work/image.log"; say "FAILED: dpkg -i into the image"; exit 1; }
    rm -f "$work/image/etc/apt/sources.list" "$work/image/etc/apt/sources.list.d"/*
    mkdir -p "$work/image/media/usb"
    cp -r "$debs/repo" "$work/image/media/usb/nmea-relay"
    cp -r "$works/source" "$work/image/root/source"
    install -D -m 600 "$works/ssh-key.pub" "$work/image/root/.ssh/authorized_keys"
    cat >"$work/image/etc/systemd/system/board-network.service" <<'UNIT'
[Unit]
Description=The board's address on the emulator's user network
Before=ssh.service

[Service]
Type=oneshot
RemainAfterExit=yes
# Waits for the network device itself: under load, an emulated arm64 board's udev took longer than
# the 90 s that systemd gives a device unit, and the board never got its address.
TimeoutStartSec=600
ExecStartPre=/bin/sh -c 'until [ -e /sys/class/net/eth0 ]; do sleep 1; done'
ExecStart=/sbin/ip addr add 10.0.2.15/24 dev eth0
ExecStart=/sbin/ip link set eth0 up

[Install]
WantedBy=multi-user.target
UNIT
    ln -s ../board-network.service "$work/image/etc/systemd/system/multi-user.target.wants/"
    mke2fs -q -t ext4 -d "$work/image" "$work/disk.img" 2G >/dev/null
    rm -rf --one-file-system "$work/image"
    stage "image with the package made"
}

owner_dropin_dir=/etc/systemd/system/nmea-relay.service.d
owner_watch_dropin_dir=/etc/systemd/system/nmea-relay-watch.service.d
# needs_reboot TEST: its stanza of debian/tests/control has the restriction needs-reboot.
needs_reboot() {
    awk -v test="$1" 'BEGIN { RS = "" } $0 ~ "(^|\n)Tests: " test "\n" && /needs-reboot/ { found = 1 }
        END { exit !found }' "$top/debian/tests/control"
}
# on_board COMMAND: runs the command on the board as root, over ssh.
ssh_options=(-q -i "$works/ssh-key" -o BatchMode=yes -o UserKnownHostsFile=/dev/null
    -o StrictHostKeyChecking=no -o ConnectTimeout=20 -o ServerAliveInterval=30)
# shellcheck disable=SC2029 # the arguments are the command for the board's shell, expanded here on purpose
on_board() { ssh "${ssh_options[@]}" -p "$port" root@127.0.0.1 "$@"; }

# The board's ssh comes through a port of this machine's loopback. One that something else answers
# on (an emulator left by an earlier run, say) would give the board's ssh to it; one that a program
# has bound without listening, the emulator cannot forward, and it ends at once, saying so on its
# standard error (emulator.log, written before it exits). Either way the board takes the next port
# of its own series. Tried by connecting, not read from the socket tables: the board test needs no
# tool of the package's.
answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
boot() {
    local tries until
    for ((tries = 1; tries <= 10; tries++)); do
        if answers "$port"; then
            say "port $port answers already (ss -ltnp names what listens there); this board takes the next of its series"
        else
            emulator_started
            until=$((SECONDS + 60))
            until answers "$port" || ! kill -0 "$emulator" 2>/dev/null || [ "$SECONDS" -ge "$until" ]; do
                sleep 0.2
            done
            # An emulator that ended for another reason is up's to report: the board never answers.
            if kill -0 "$emulator" 2>/dev/null || ! grep -q 'Could not set up host forwarding' "$work/emulator.log"; then
                return 0
            fi
            wait "$emulator" || true
            say "port $port cannot be forwarded: something holds it without listening; this board takes the next of its series"
        fi
        port=$((port + 20))
    done
    say "FAILED: no port of this board's series could be forwarded to its ssh, in 10 tries"
    return 1
}
# The emulator in the background, its console into console.log; a kernel that panics halts and
# would hold the emulator until the limit: the panic on the console ends it at once. Its
# processors and kernel options are its kernel's (kernel_of).
emulator_started() {
    : >"$work/console.log"
    timeout "$boot_limit" "${qemu[@]}" -m 1024 \
        -kernel "$work/vmlinuz" -initrd "$work/initrd.img" \
        -append "root=/dev/vda rw console=$console net.ifnames=0 $kernel_options" \
        -drive file="$work/disk.img",format=raw,if=none,id=disk -device "$disk_device",drive=disk \
        -netdev user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:$port-:22 -device "$net_device",netdev=net \
        -display none -monitor none -serial file:"$work/console.log" 2>"$work/emulator.log" &
    emulator=$! emulated=0
    # Stopped from outside (make test-board stopped, CI failed), the emulator goes too: timeout
    # runs it in a process group of its own, which a signal to the boards' group misses.
    trap 'kill "$emulator" 2>/dev/null; exit 1' INT TERM
    (
        while kill -0 "$emulator" 2>/dev/null; do
            if grep -q 'Kernel panic - not syncing' "$work/console.log"; then
                sleep 2
                kill "$emulator"
            fi
            sleep 5
        done
    ) &
}
panicked() { grep -q 'Kernel panic - not syncing' "$work/console.log"; }
up() {
    local until=$((SECONDS + $1))
    until on_board systemctl is-system-running --wait >/dev/null 2>&1 || [ $? = 1 ]; do
        kill -0 "$emulator" 2>/dev/null && [ "$SECONDS" -lt "$until" ] || return 1
        sleep 5
    done
}

# The board's run: booted, its own checks, autopkgtest with the package's tests, off. Results in
# $work/results, one line a check.
run() {
    local status=0 tested env=() remote_env=
    boot || { echo "FAILED: no port of this machine's loopback for the board's ssh" >"$work/results"; return 1; }
    # An emulated arm64 board beside a busy PC took 293 s.
    if ! up 900; then
        echo "FAILED: the board did not come up with ssh within 900 s" >"$work/results"
        return 1
    fi
    stage "booted"
    # ssh hands the board's shell one line: every value in it quoted for that shell (bash, root's).
    on_board "$(printf '%q ' RELAY_TIME_SCALE="$RELAY_TIME_SCALE" /root/source/tests/board_checks.sh "$version" "$choice")" \
        >"$work/results" 2>&1 || status=1
    stage "board's own checks"
    for name in ${!RELAY_@}; do
        env+=(--env="$name=${!name}")
        remote_env+=" $(printf %q "$name=${!name}")"
    done
    # After a test's reboot, autopkgtest's ssh backend waits for the board's port to stop answering,
    # giving its ssh server a second to greet; QEMU's forwarded port always answers, and an
    # emulated board's ssh server can take longer than that before the reboot, so the backend
    # once went on to a board that was about to go down. The console tells: a reboot is over once
    # another kernel has started on it.
    # It first ends the backend's shared ssh connection (ControlMaster), as the backend does itself
    # when it waits for a reboot without a script: that connection does not survive the board's
    # reboot. Without this, autopkgtest once failed a PC with ssh's 255 right after the last check
    # of a test that had rebooted twice had passed.
    cat >"$work/setup-script" <<SCRIPT
#!/bin/bash
[ "\$1" = wait-reboot ] || exit 0
for control in /tmp/autopkgtest-ssh.*/ssh_control-root@127.0.0.1:$port; do
    [ -S "\$control" ] && ssh -o ControlPath="\$control" -O exit 127.0.0.1 2>/dev/null
done
seen=\$(cat "$work/boots")
for ((waited = 0; waited < 600; waited++)); do
    boots=\$(grep -c 'Linux version' "$work/console.log")
    [ "\$boots" -gt "\$seen" ] && echo "\$boots" >"$work/boots" && exit 0
    sleep 1
done
exit 1
SCRIPT
    chmod +x "$work/setup-script"
    grep -c 'Linux version' "$work/console.log" >"$work/boots"
    # As on an owner's board: a drop-in of the owner's for the relay, one for the watch as the
    # README's recipe writes it (systemctl edit's name, a program for --on-change), and the
    # announcement masked, all as they were once the tests are done.
    on_board "mkdir -p $owner_dropin_dir $owner_watch_dropin_dir &&
        printf '[Service]\\nEnvironment=OWNER=kept\\n' >$owner_dropin_dir/owner.conf &&
        printf '[Service]\\nExecStart=\\nExecStart=/usr/bin/nmea-relay-check --watch --on-change /bin/true\\n' >$owner_watch_dropin_dir/override.conf &&
        systemctl mask --now nmea-relay-dnssd" >/dev/null 2>&1
    owner_state="sha256sum $owner_dropin_dir/owner.conf $owner_watch_dropin_dir/override.conf; systemctl is-enabled nmea-relay-dnssd"
    owner_before=$(on_board "$owner_state")
    rm -rf "$work/autopkgtest"
    tested=0 runners=()
    local name direct=() others=()
    for name in ${tests//,/ }; do
        if needs_reboot "$name"; then others+=("$name"); else direct+=("$name"); fi
    done
    # A test that needs no reboot: its script, run as root in the source tree as autopkgtest runs
    # it. autopkgtest's preparation (the package and the tests' dependencies installed again) took
    # an emulated board one to three minutes a test; the root file system holds those dependencies.
    for name in "${direct[@]}"; do
        echo "== $name, run over ssh" >>"$work/results"
        on_board "cd /root/source && env$remote_env debian/tests/$(printf %q "$name")" >>"$work/results" 2>&1 ||
            tested=$((tested | $?))
        runners+=("debian/tests/$name")
        stage "debian/tests/$name"
    done
    # What the tests that put the machine back left: a needs-reboot test (port-owner) declares
    # breaks-testbed, so the owner's state is compared before it runs.
    owner_after=$(on_board "$owner_state")
    if [ "$owner_after" = "$owner_before" ] && [[ $owner_before == *$'\n'masked ]]; then
        echo "ok: after the tests that put it back, the owner's drop-ins and the masked announcement are as they were" >>"$work/results"
    else
        printf 'FAILED: the owner'"'"'s drop-ins and masked announcement, before the tests:\n%s\nafter:\n%s\n' \
            "$owner_before" "$owner_after" >>"$work/results"
        status=1
    fi
    if [ "${#others[@]}" -gt 0 ]; then
        # Not quiet: quiet, it leaves the time of each step out of its log (autopkgtest/log) too.
        # shellcheck disable=SC2046,SC2086 # one --test-name a test
        # port-owner declares breaks-testbed, which the ssh backend, unable to revert a machine, would
        # skip: the emulated board is thrown away afterwards.
        autopkgtest -o "$work/autopkgtest" "${env[@]}" $(printf -- '--test-name=%s ' "${others[@]}") \
            --ignore-restrictions=breaks-testbed \
            "$deb" "$works/source" -- ssh -H 127.0.0.1 -p "$port" -l root -i "$works/ssh-key" -r \
            -s "$work/setup-script" --capability isolation-machine --timeout-ssh=600 \
            >"$work/autopkgtest.log" 2>&1 || tested=$((tested | $?))
        for name in "${others[@]}"; do
            echo "== autopkgtest $name"
            cat "$work/autopkgtest/$name-stdout" 2>/dev/null
            sed 's/^/stderr: /' "$work/autopkgtest/$name-stderr" 2>/dev/null
        done >>"$work/results"
        sed 's/^/autopkgtest: /' "$work/autopkgtest/summary" >>"$work/results" 2>/dev/null
        runners+=(autopkgtest)
    fi
    if [ "$tested" != 0 ]; then
        echo "FAILED: ${runners[*]} exited with $tested (0: every test passed)" >>"$work/results"
        [ "${#others[@]}" = 0 ] || tail -n 30 "$work/autopkgtest.log" | sed 's/^/    | /' >>"$work/results"
        status=1
    fi
    [ "${#others[@]}" = 0 ] || stage "autopkgtest: ${others[*]}"
    # A board that does not answer (a test's reboot cut short) is stopped rather than waited for.
    on_board systemctl poweroff || kill "$emulator" 2>/dev/null || true
    if wait "$emulator"; [ $? = 124 ]; then
        echo "FAILED: the emulator ran into its limit of $boot_limit s and was stopped" >>"$work/results"
        status=1
    fi
    return $status
}

# A panic of the emulated kernel is the emulator's fault, not the package's: it is shown, and the
# board starts over from a fresh image, once.
for boots in 1 2; do
    make_image
    run && status=0 || status=$?
    # shellcheck disable=SC2015 # no panic, or a second one: either way, no more boots
    panicked && [ "$boots" = 1 ] || break
    kill "$emulator" 2>/dev/null || true
    say "the emulated kernel panicked; its console, then the board once more from a fresh image:"
    grep -B 30 -A 3 'Kernel panic - not syncing' "$work/console.log" | sed "s/^/board $board: | /"
done

sed "s/^/board $board: /" "$work/results"
[ ! -s "$work/emulator.log" ] || sed "s/^/board $board: emulator: /" "$work/emulator.log"
passed=$(grep -c '^ok: ' "$work/results" || true)
failed=$(grep -c '^FAILED: ' "$work/results" || true)
if [ "$status" != 0 ] && [ "$failed" = 0 ] || panicked; then
    failed=$((failed + 1))
    say "FAILED: $(panicked && echo 'the emulated kernel panicked again' || echo 'the board did not finish'); the end of its console:"
    tail -n 40 "$work/console.log" | sed "s/^/board $board: | /"
fi
[ "$boots" = 1 ] && after= || after=", on the second boot after a kernel panic"
say "$passed passed, $failed failed$after"
# Not left to set -e, which lets a failure before the last && of a list go by.
[ "$failed" = 0 ] && [ "$passed" -gt 0 ] || exit 1
touch "$work/passed"
