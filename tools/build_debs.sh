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
# N this machine's Debian release: one version per release, e.g. 1.1.0~deb12u1 and 1.1.0~deb13u1,
# so that apt orders them and upgrades the package with the release. Dated a second after the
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
# VERSION~debNu0, before the ~debNu1 package that make deb builds for a repository.
if [ "${1-}" = --here ]; then
    mkdir -p "$2"
    out=$(realpath "$2") tree=$(mktemp -d)
    trap 'rm -rf "$tree"' EXIT
    tar -c -C "$top" --exclude-vcs --exclude='./build*' . | tar -x -C "$tree" --one-top-level=nmea-relay
    cd "$tree/nmea-relay"
    versioned "$(sed -n 's/^project(nmea-relay VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)" u0
    echo "building $(dpkg-parsechangelog -S Version) with dpkg-buildpackage; its log: $out/build.log"
    dpkg-buildpackage -b -us -uc >"$out/build.log" 2>&1 || { tail -n 40 "$out/build.log"; exit 1; }
    rm -f "$out"/*.deb
    cp "$tree"/*.deb "$out/"
    ls "$out"/nmea-relay_*.deb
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
# The version is CMake's project version; the changelog's newest entry must be that release's.
version=$(sed -n 's/^project(nmea-relay VERSION \([0-9.]*\) .*/\1/p' "$tree/CMakeLists.txt")
logged=$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)
[ "$logged" = "$version" ] ||
    { echo "make deb: debian/changelog's newest entry is $logged, CMakeLists.txt says $version"; exit 1; }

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
