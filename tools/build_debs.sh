#!/bin/bash
# Builds nmea-relay's Debian packages for one Debian release the way Debian builds them: in a clean
# chroot of that release, made by mmdebstrap from the archive apt already uses and kept as a
# tarball while what goes into it is unchanged. In it: natively for this machine's architecture
# (the build runs the test suite), cross-built for the other two of amd64, armhf and arm64, each
# package checked by that release's lintian, and the armhf package built a second time in another
# build path to show that the build is reproducible. The host gets nothing but mmdebstrap.
# Given a commit, it builds that commit's tree instead of the working tree, in the same chroot, and
# only builds: the previous release's packages, for the upgrade checks of the boards.
# Usage, as root: tools/build_debs.sh RELEASE OUTDIR CHROOTDIR [COMMIT]
#        as anyone, on the machine the package is for: tools/build_debs.sh --here OUTDIR
set -euo pipefail
top=$(dirname "$(dirname "$(realpath "$0")")")
native=$(dpkg --print-architecture)
cross=$(printf '%s\n' amd64 armhf arm64 | grep -vx "$native" | paste -sd' ')

# versioned VERSION REVISION: debian/changelog here begins with an entry for VERSION~debNREVISION,
# N this machine's Debian release, VERSION the changelog's own (1.4.1-1): one version per release,
# e.g. 1.4.1-1~deb12u1 and 1.4.1-1~deb13u1, so that apt orders them and upgrades the package with
# the release; both come after 1.4.0~deb13u1, released before the Debian revision, and before
# unstable's plain 1.4.1-1. Dated a second after the
# entry below it: a new date for the new version, and still the same one at every build.
versioned() {
    local major
    major=$(cut -d. -f1 /etc/debian_version)
    {
        printf '%s (%s~deb%s%s) %s; urgency=medium\n\n' "$(dpkg-parsechangelog -S Source)" \
            "$1" "$major" "$2" "$(. /etc/os-release && echo "$VERSION_CODENAME")"
        printf '  * Built for Debian %s.\n\n -- %s  %s\n\n' "$major" \
            "$(dpkg-parsechangelog -S Maintainer)" \
            "$(TZ=UTC date -R -d "@$(($(dpkg-parsechangelog -S Timestamp) + 1))")"
        cat debian/changelog
    } >debian/changelog.new
    mv debian/changelog.new debian/changelog
}

# On the machine that will run the package (make deb-here), with no chroot: the working tree,
# built with its tests by dpkg-buildpackage as it stands, into OUTDIR. Its version is
# VERSION~debNu0, before the ~debNu1 package that make deb builds for a repository. On a board
# this takes many minutes, so each stage says when it begins and how long it took, and a failing
# stage prints the end of its own log: the owner sees where it is and why it stopped without
# opening a log. It installs what the build lacks with apt-get, through sudo unless run as root.
if [ "${1-}" = --here ]; then
    shown=${2%/}
    mkdir -p "$2"
    out=$(realpath "$2") tree=$(mktemp -d)
    stage=0 name='' began=$SECONDS builder='' said=''
    # Whatever ends the script, the build stops with it, and an end that no stage's line told is
    # told here: nothing fails silently.
    # shellcheck disable=SC2317 # called through trap ended_here EXIT
    ended_here() {
        local status=$?
        [ -z "$builder" ] || kill -TERM -- "-$builder" 2>/dev/null || true
        rm -rf "$tree"
        [ "$status" = 0 ] || [ -n "$said" ] ||
            echo "deb-here: stopped at stage $stage of 5 ($name) by an error of tools/build_debs.sh, status $status"
    }
    trap ended_here EXIT
    trap 'echo "deb-here: interrupted at stage $stage of 5 ($name)"; said=yes; exit 1' INT TERM
    # mktemp's folder is its owner's alone; the tests run nmea-relay-check as nobody, from here.
    chmod 755 "$tree"
    tar -c -C "$top" --exclude-vcs --exclude='./build*' . | tar -x -C "$tree" --one-top-level=nmea-relay
    cd "$tree/nmea-relay"
    # Nothing of an earlier build stays to be taken for this one's, whatever stage fails.
    rm -f "$out"/*.deb "$out"/*.log
    # elapsed SECONDS: "42 s", or "3 min 05 s".
    elapsed() {
        if (($1 < 60)); then echo "$1 s"; else printf '%d min %02d s\n' $(($1 / 60)) $(($1 % 60)); fi
    }
    # begin NAME WHAT: the next stage begins.
    begin() {
        stage=$((stage + 1)) name=$1 began=$SECONDS
        echo "deb-here: [$stage/5] $1: $2, from $(date +%H:%M:%S)"
    }
    # ended SAID: the stage ended well, having done SAID.
    ended() {
        echo "deb-here: [$stage/5] $name: $1 in $(elapsed $((SECONDS - began)))"
    }
    # failed LOG [LINE]: the stage failed: the end of its log, from its own first LINE on; exits.
    # The first errors come first when the end does not hold them: a failed CMake run ends in
    # hundreds of lines of its own files, far below its error, and ctest's end names a failed
    # test but not what failed in it.
    failed() {
        local part first
        echo "deb-here: [$stage/5] $name FAILED after $(elapsed $((SECONDS - began))); its log is $shown/${1##*/}"
        part=$(tail -n +"${2-1}" "$1")
        first=$(head -n -40 <<<"$part" | grep -m 3 -A 5 -E '^CMake Error|: error:|: Failure$' || true)
        [ -z "$first" ] || { echo "deb-here: its first errors:"; printf '%s\n' "$first" | sed 's/^/    /'; }
        echo "deb-here: the end of its log:"
        tail -n 40 <<<"$part" | sed 's/^/    /'
        echo "deb-here: stopped at stage $stage of 5 ($name); the lines above say why"
        said=yes
        exit 1
    }
    sudo=()
    [ "$(id -u)" = 0 ] || sudo=(sudo)
    # A board's daily apt run may hold dpkg's lock for a while: wait for it rather than fail.
    apt() { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -o DPkg::Lock::Timeout=600 "$@"; }
    # lacking [-d DEPENDS]: what dpkg-checkbuilddeps finds missing of debian/control's build
    # dependencies (or of DEPENDS) and of build-essential; nothing when all are installed. Fails,
    # with its message, when it says anything else.
    lacking() {
        local said
        command -v dpkg-checkbuilddeps >/dev/null || { echo build-essential; return; }
        said=$(dpkg-checkbuilddeps "$@" 2>&1) && return
        sed -n 's/.*Unmet build dependencies: //p' <<<"$said" | grep . || { echo "$said" >&2; return 1; }
    }
    # The changelog's version, read without dpkg-dev, which the tools stage may have to install.
    version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' debian/changelog)
    echo "deb-here: building nmea-relay $version~deb$(cut -d. -f1 /etc/debian_version)u0 for $native on this machine, in 5 stages; their logs go to $shown/"

    # Debian's compiler, make and dpkg-dev, after apt's package lists are brought up to date
    # whenever anything is to be installed, here or in the next stage; with nothing to install,
    # the build needs no network.
    begin tools "the compiler and Debian's build tools (build-essential)"
    tools=$(lacking -d build-essential:native) deps=$(lacking)
    lists=''
    if [ -n "$tools$deps" ]; then
        apt update >"$out/tools.log" 2>&1 || failed "$out/tools.log"
        lists="apt's package lists updated, "
    fi
    if [ -n "$tools" ]; then
        apt install build-essential dpkg-dev >>"$out/tools.log" 2>&1 || failed "$out/tools.log"
        ended "${lists}installed $tools"
    else
        ended "${lists}build-essential already installed"
    fi

    begin "build dependencies" "what debian/control lists (apt-get build-dep)"
    deps=$(lacking)
    if [ -n "$deps" ]; then
        apt build-dep ./ >"$out/build-dependencies.log" 2>&1 || failed "$out/build-dependencies.log"
        ended "installed $deps"
    else
        ended "all already installed"
    fi

    versioned "$version" u0
    version=$(dpkg-parsechangelog -S Version)
    # dpkg-buildpackage runs the whole build; dh echoes each command it runs, indented by three
    # spaces, so its log shows where the tests (dh_auto_test) begin and, at the next command, where
    # the package's steps begin. The log is read as it grows, once a second. In a process group of
    # its own, to be stopped whole.
    log=$out/build.log
    setsid dpkg-buildpackage -b -us -uc >"$log" 2>&1 &
    builder=$!
    begin build "configuring and compiling (CMake), by dpkg-buildpackage"
    from=1 tests_from=0 tests_to=0
    # passed: ends the stages whose successor's first line the log now holds; from is the line the
    # stage in progress began at.
    passed() {
        local at
        if [ "$stage" = 3 ]; then
            at=$(awk -v from="$from" 'NR >= from && /^   (dh_auto_test|debian\/rules override_dh_auto_test)( |$)/ { print NR; exit }' "$log")
            [ -n "$at" ] || return 0
            ended compiled
            from=$at tests_from=$at
            begin tests "the unit and end-to-end tests (ctest)"
        fi
        if [ "$stage" = 4 ]; then
            at=$(awk -v from="$from" 'NR > from && /^   [a-z]/ { print NR; exit }' "$log")
            [ -n "$at" ] || return 0
            from=$at tests_to=$((at - 1))
            tests_ended
            begin package "the .deb, by dpkg-buildpackage"
        fi
    }
    # tests_ended: the tests' line, from ctest's output: how many passed and were skipped.
    tests_ended() {
        local part
        part=$(sed -n "${tests_from},${tests_to}p" "$log")
        total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' <<<"$part" | tail -n 1)
        skipped=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped' <<<"$part" || true)
        e2e_skipped=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: EndToEnd\..*\*\*\*Skipped' <<<"$part" || true)
        # GoogleTest's skip gives the file and line, then the test's reason: the end-to-end tests
        # say why no network namespace could be made. ctest prefixes each line of a test's output
        # with the test's number, which tells its lines from another test's run beside it.
        why=$(awk 'want == "" && /e2e_test\.cpp:[0-9]+: Skipped$/ { want = $1; next }
            want != "" && $1 == want { sub(/^[0-9]+: /, ""); print; exit }' <<<"$part")
        if [ -z "$total" ]; then
            ended "no test ran (DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS-})"
        else
            ended "$((total - skipped)) of $total passed, $skipped skipped,"
        fi
    }
    total='' skipped=0 e2e_skipped=0 why=''
    while kill -0 "$builder" 2>/dev/null; do
        passed
        sleep 1
    done
    if wait "$builder"; then status=0; else status=$?; fi
    builder=''
    passed
    [ "$status" = 0 ] || failed "$log" "$from"
    ended made
    cp "$tree"/*.deb "$out/"
    deb=$(cd "$out" && ls nmea-relay_*.deb)
    if [ "$e2e_skipped" != 0 ]; then
        echo "deb-here: $e2e_skipped end-to-end tests were skipped: this machine gives no network namespaces (${why:-the reason is in $shown/build.log}); the package is built and its other $((total - skipped)) tests passed"
    fi
    echo "deb-here: built nmea-relay $version in $(elapsed "$SECONDS"): $shown/$deb"
    echo "deb-here: install it with: sudo apt install ./$shown/$deb"
    exit 0
fi

# Inside the chroot, with the source tree in /build/src: every package into /build/out; with
# "only", the packages alone.
if [ "${1-}" = --in-chroot ]; then
    cd /build/src
    version=$2 only=${3-}
    versioned "$version" u1
    # build ARCH DIR: the package for ARCH, built in DIR/nmea-relay.
    build() {
        mkdir -p "$2"
        cp -a /build/src "$2/nmea-relay"
        if [ "$1" = "$native" ] && [ -z "$only" ]; then
            (cd "$2/nmea-relay" && RELAY_REQUIRE_NETNS=1 dpkg-buildpackage -b -us -uc)
        elif [ "$1" = "$native" ]; then
            (cd "$2/nmea-relay" && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -b -us -uc -Pnocheck)
        else
            (cd "$2/nmea-relay" && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -b -us -uc -a "$1" -Pcross,nocheck)
        fi >"/build/out/build-$1.log" 2>&1 || { tail -n 40 "/build/out/build-$1.log"; exit 1; }
    }
    for arch in $native $cross; do
        build "$arch" /build/a
        echo "built for $arch"
    done
    if [ -n "$only" ]; then
        cp /build/a/*.deb /build/out/
        exit 0
    fi
    build armhf /build/elsewhere/b
    for deb in /build/elsewhere/b/*.deb; do
        cmp "$deb" "/build/a/${deb##*/}" || { echo "not reproducible: ${deb##*/}"; exit 1; }
        echo "reproducible: ${deb##*/} built in /build/a and /build/elsewhere/b is byte for byte the same"
    done
    lintian --version
    lintian --fail-on error,warning /build/a/*.changes
    echo "lintian: no error and no warning"
    cp /build/a/*.deb /build/a/*.changes /build/a/*.buildinfo /build/out/
    exit 0
fi

release=$1 commit=${4-}
[ "$(id -u)" = 0 ] || { echo "make deb: needs root (mmdebstrap's chroots)"; exit 1; }
. "$top/tools/chroot.sh"
# Absolute paths without spaces: mmdebstrap's special hooks split their arguments at spaces.
mkdir -p "$2" "$3"
out=$(realpath "$2") chroots=$(realpath "$3")
# Nothing of an earlier build stays to be taken for this one's, whatever step fails.
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo "$out"/*.log "$out"/SHA256SUMS
sources=$chroots/$release.sources
chroot_sources "$release" >"$sources"
# The tree to build: the working tree, or the commit's.
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
if [ -n "$commit" ]; then
    git -C "$top" archive "$commit" | tar -x -C "$tree"
else
    tar -c -C "$top" --exclude-vcs --exclude='./build*' . | tar -x -C "$tree"
fi
# The version is CMake's project version; the changelog's newest entry must be that release's,
# with a Debian revision after it (1.4.1-1) or, before 1.4.1, without.
upstream=$(sed -n 's/^project(nmea-relay VERSION \([0-9.]*\) .*/\1/p' "$tree/CMakeLists.txt")
version=$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)
[ "${version%-*}" = "$upstream" ] ||
    { echo "make deb: debian/changelog's newest entry is $version, CMakeLists.txt says $upstream"; exit 1; }

# The chroot: Debian's build-essential, the cross compilers, the C library of each target and its
# C++ library (nmea-relay-check uses it, and dpkg-shlibdeps looks for it under the target's name),
# lintian, and the build dependencies that debian/control lists for each architecture.
deps="apt-get -y build-dep ./"
for arch in $cross; do deps+=" && apt-get -y build-dep -a $arch -P cross,nocheck ./"; done
# What apt-get build-dep reads, from a path in the cache: the chroot is kept while its options are
# the same, and a path in the clone would make every new clone build it again.
rm -rf "$chroots/deps-$release" && mkdir -p "$chroots/deps-$release"
cp -r "$top/debian" "$chroots/deps-$release/"
# shellcheck disable=SC2016 # the hook's shell expands $1, the chroot
chroot_tarball "$chroots/$release.tar" "$top/debian/control" "$release" "$sources" --variant=buildd \
    --architectures="$(echo "$native $cross" | tr ' ' ,)" \
    --include="lintian,$(for arch in $cross; do printf 'crossbuild-essential-%s,libc6-dev:%s,libstdc++6:%s,' "$arch" "$arch" "$arch"; done)" \
    --customize-hook="mkdir -p \"\$1/build/deps\"" \
    --customize-hook="copy-in $chroots/deps-$release/debian /build/deps" \
    --customize-hook="chroot \"\$1\" sh -c 'cd /build/deps && $deps'" \
    --customize-hook='rm -rf "$1/build"'

# The builds, in a fresh copy of the chroot that nothing outlives, by this script whatever the tree.
cp "$0" "$tree/.build_debs.sh"
tar -c -C "$tree" . >"$chroots/$release-src.tar"
# shellcheck disable=SC2016 # the hooks' shell expands $1, the chroot
mmdebstrap --quiet --variant=custom --skip=update,setup,cleanup \
    --setup-hook="tar-in $chroots/$release.tar /" \
    --customize-hook='mkdir -p "$1/build/src" "$1/build/out"' \
    --customize-hook="tar-in $chroots/$release-src.tar /build/src" \
    --customize-hook='chroot "$1" sh -c "mv /build/src/.build_debs.sh /build && /build/.build_debs.sh --in-chroot '"$version${commit:+ only}"'"' \
    --customize-hook="sync-out /build/out $out" \
    "$release" /dev/null "$sources" </dev/null
rm -f "$chroots/$release-src.tar"
ls "$out"/*.deb
