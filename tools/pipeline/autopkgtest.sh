#!/bin/bash
# The as-installed tests as Debian's CI runs them: autopkgtest with the package built for RELEASE
# and its source's debian/tests, in a container of RELEASE booted with systemd as PID 1 that
# offers isolation-container and not isolation-machine, so that the tests declaring
# isolation-machine are skipped, as debci skips them. At least one test must pass and none fail.
# The container is systemd-nspawn --boot, reached by autopkgtest's ssh runner (HACKING.md says why
# not LXC); its root file system, with ssh and what the container tests depend on, is kept in
# CACHEDIR while what goes into it is unchanged; each run boots a fresh copy of it. It has a network
# namespace of its own with a loopback alone: its relay's port and its traffic never reach this
# machine's network, and autopkgtest, run in that namespace too, reaches its ssh there.
# Usage, as root: tools/pipeline/autopkgtest.sh RELEASE DEBDIR SOURCEDIR OUTDIR CACHEDIR
#   DEBDIR holds the package (nmea-relay_*_ARCH.deb), SOURCEDIR its source package (.dsc).
# As autopkgtest-virt-ssh's setup script: autopkgtest.sh open|cleanup ROOTDIR NETNS KEY
set -euo pipefail

# The container's systemd needs the unified cgroup hierarchy (systemd 258 and later have no other),
# on /sys/fs/cgroup. This machine (a Debian 12 host under another container manager) mounts the
# hybrid one, and ip netns exec, which runs autopkgtest and so this, mounts a /sys of its own
# without any: nspawn runs in a mount namespace of its own with cgroup2 alone on /sys/fs/cgroup.
# The controllers this machine keeps on the legacy hierarchy (cpu, memory, pids...) are then
# missing in the container.
boot() { # ROOTDIR NETNS
    # shellcheck disable=SC2016 # the inner shell expands "$@"
    exec unshare --mount --propagation private sh -c \
        '! mountpoint -q /sys/fs/cgroup || umount -R /sys/fs/cgroup; mount -t cgroup2 cgroup2 /sys/fs/cgroup && exec "$@"' \
        sh systemd-nspawn --quiet --register=no --keep-unit --boot --console=read-only \
        --directory="$1" --machine=nmea-relay-ci --network-namespace-path="/run/netns/$2"
}
ssh_options=(-o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR)

case ${1-} in
    open)
        root=$2 netns=$3 key=$4
        install -D -m 600 "$key.pub" "$root/root/.ssh/authorized_keys"
        setsid bash -c "$(declare -f boot); boot $(printf '%q ' "$root" "$netns")" \
            >"$root.console" 2>&1 </dev/null &
        echo $! >"$root.pid"
        for ((waited = 0; waited < 120; waited++)); do
            ssh "${ssh_options[@]}" -i "$key" root@127.0.0.1 true 2>/dev/null && break
            kill -0 "$(cat "$root.pid")" 2>/dev/null ||
                { echo "the container stopped; its console:" >&2; cat "$root.console" >&2; exit 1; }
            sleep 1
        done
        echo "login=root"
        echo "hostname=127.0.0.1"
        echo "identity=$key"
        echo "capabilities=isolation-container"
        echo "options=${ssh_options[*]}"
        exit 0
        ;;
    cleanup)
        root=$2
        pid=$(cat "$root.pid" 2>/dev/null) || exit 0
        # nspawn asks the container's systemd to power off, and ends with it.
        kill -TERM "$pid" 2>/dev/null || exit 0
        for ((waited = 0; waited < 60; waited++)); do
            kill -0 "$pid" 2>/dev/null || exit 0
            sleep 1
        done
        kill -KILL "$pid" 2>/dev/null || true
        exit 0
        ;;
    revert | wait-reboot | debug-failure) exit 1 ;;
esac

# shellcheck source=tools/pipeline/lib.sh
. "$(dirname "$(realpath "$0")")/lib.sh"
release=$1 debs=$2 source=$3 out=$4 cache=$5
arch=$(dpkg --print-architecture)
tarball=$(pipeline_tarball "$cache" "$release" container "$arch")
mkdir -p "$out"
out=$(realpath "$out")
work=$out/container
netns=nmea-relay-ci-$$
# Whatever ends the run, the container, its namespace and its files go with it.
ended() {
    [ ! -f "$work/root.pid" ] || "$0" cleanup "$work/root"
    ip netns del "$netns" 2>/dev/null || true
    rm -rf "$work"
}
trap ended EXIT
rm -rf "$work" "$out/autopkgtest" && mkdir -p "$work/root"
tar -xf "$tarball" -C "$work/root"
ssh-keygen -q -t ed25519 -N '' -C 'container test' -f "$work/key"
# The tests of the source package as it was built; with debian/files in it, autopkgtest takes
# the package given and does not build the source again.
dpkg-source --no-check -x "$(echo "$source"/*.dsc)" "$work/source" >/dev/null
touch "$work/source/debian/files"
ip netns add "$netns"
ip -n "$netns" link set lo up
# An address outside the example drop-in's ranges, whence container-service tries the IP filter
# (the documentation's range; nothing outside the namespace has it).
ip -n "$netns" addr add 198.51.100.1/32 dev lo
deb=$(echo "$debs"/nmea-relay_*_"$arch".deb)
status=0
ip netns exec "$netns" autopkgtest --output-dir "$out/autopkgtest" "$deb" "$work/source" \
    -- ssh -s "$(realpath "$0")" -- "$work/root" "$netns" "$work/key" >"$out/autopkgtest.log" 2>&1 || status=$?
cp "$work/root.console" "$out/console.log" 2>/dev/null || true
# Salsa CI's autopkgtest job passes with 0, 2 (a test skipped) and 8 (no test ran); here a test
# must also have passed.
echo "autopkgtest: exit status $status; its summary:"
sed 's/^/    /' "$out/autopkgtest/summary" 2>/dev/null || { tail -n 40 "$out/autopkgtest.log"; exit 1; }
awk '$2 == "PASS" { print $1 }' "$out/autopkgtest/summary" | while read -r name; do
    sed 's/^/    /' "$out/autopkgtest/$name-stdout"
done
if { [ "$status" = 0 ] || [ "$status" = 2 ]; } && grep -q ' PASS' "$out/autopkgtest/summary"; then
    echo "autopkgtest: passed in a container with systemd as PID 1 (log: $out/autopkgtest.log)"
else
    tail -n 40 "$out/autopkgtest.log"
    echo "autopkgtest: FAILED (log: $out/autopkgtest.log)"
    exit 1
fi
