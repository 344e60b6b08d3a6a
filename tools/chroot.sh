# shellcheck shell=bash
# Shell functions for making Debian root file systems with mmdebstrap; sourced by the scripts that
# build the packages and boot the boards.

# chroot_sources RELEASE: the archive apt already uses on this machine, as sources for RELEASE: its
# deb822 sources with the suites renamed, or Debian's own archive where apt is set up otherwise.
# Unstable has neither updates nor security suites: its first stanza alone, the one suite.
chroot_sources() {
    local host=/etc/apt/sources.list.d/debian.sources current
    current=$(. /etc/os-release && echo "$VERSION_CODENAME")
    if [ "$1" = unstable ] || [ "$1" = sid ]; then
        if [ -f "$host" ]; then
            awk -v suite="$1" '/^$/ { exit } /^Suites:/ { $0 = "Suites: " suite } { print }' "$host"
        else
            printf 'deb http://deb.debian.org/debian %s main\n' "$1"
        fi
    elif [ -f "$host" ]; then
        sed "/^Suites:/s/\b$current\b/$1/g" "$host"
    else
        printf 'deb http://deb.debian.org/debian %s %s-updates main\n' "$1" "$1"
        printf 'deb http://deb.debian.org/debian-security %s-security main\n' "$1"
    fi
}

# chroot_aptopts RELEASE: mmdebstrap's apt options for RELEASE, one a line. This machine's mirror
# serves unstable as it stood on one day, its Release file past the week it says it is valid:
# apt would refuse it.
chroot_aptopts() {
    if [ "$1" = unstable ] || [ "$1" = sid ]; then
        echo '--aptopt=Acquire::Check-Valid-Until "false"'
    fi
}

# chroot_tarball TARBALL INPUT RELEASE SOURCES MMDEBSTRAP-OPTIONS...: makes TARBALL with mmdebstrap
# from the apt sources in file SOURCES, unless it was made from the same options, sources, and
# file INPUT (a further file that goes into it, or ""). Says which; fails if mmdebstrap does.
chroot_tarball() {
    local tarball=$1 input=$2 release=$3 sources=$4 key
    shift 4
    key=$({ printf '%s\n' "$release" "$@"; cat "$sources" ${input:+"$input"}; } | sha256sum | cut -d' ' -f1)
    if [ -f "$tarball" ] && [ "$(cat "$tarball.key" 2>/dev/null)" = "$key" ]; then
        echo "reused $tarball"
        return
    fi
    rm -f "$tarball" "$tarball.key"
    mkdir -p "$(dirname "$tarball")"
    # Called as $(chroot_tarball ...), where the callers' set -e does not reach. The part made so
    # far keeps the tarball's extension, which tells mmdebstrap how to compress it.
    local part=${tarball%/*}/part-${tarball##*/}
    mmdebstrap --quiet --format=tar "$@" "$release" "$part" "$sources" </dev/null || return
    mv "$part" "$tarball" || return
    echo "$key" >"$tarball.key"
    echo "made $tarball"
}
