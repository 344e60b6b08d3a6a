#!/bin/bash
# One build of Debian's pipeline, as Salsa CI's sbuild runs it: the source package built by
# dpkg-buildpackage in a clean chroot of RELEASE for ARCH (build-essential and the build
# dependencies alone), its tests included, into OUTDIR with its log, NAME_VERSION_ARCH.build:
#   full  the source and the binaries (Salsa's build, and its i386 build);
#   any   the architecture-dependent packages alone (-B: test-build-any);
#   all   the architecture-independent ones alone (-A: test-build-all).
# The end-to-end tests must run, not skip (RELAY_REQUIRE_NETNS=1): the build runs as root in the
# chroot, where they make their network namespaces.
# Usage, as root: tools/pipeline/build.sh RELEASE ARCH full|any|all SOURCEDIR OUTDIR CACHEDIR
set -euo pipefail

# In the chroot: the .dsc in /build/in unpacked and built; what it made into /build/out.
if [ "${1-}" = --in-chroot ]; then
    what=$2
    cd /build/in
    dpkg-source -x ./*.dsc
    cd nmea-relay-*/
    log=/build/out/$(dpkg-parsechangelog -S Source)_$(dpkg-parsechangelog -S Version)_$(dpkg --print-architecture).build
    # A source with no architecture-independent package gives dpkg-buildpackage -A nothing to
    # describe: it fails at the .buildinfo. What it checks runs all the same: the targets
    # build-indep and binary-indep, as root, and they must make nothing.
    if [ "$what" = all ] && ! grep -qx 'Architecture: all' debian/control; then
        { debian/rules clean && debian/rules build-indep && debian/rules binary-indep; } >"$log" 2>&1 ||
            { tail -n 40 "$log"; exit 1; }
        made=$(find .. -maxdepth 1 -name '*.deb')
        [ -z "$made" ] || { echo "binary-indep made $made, with no Architecture: all package"; exit 1; }
        echo "no Architecture: all package: debian/rules build-indep and binary-indep ran and made nothing"
    else
        # A failed test's own lines first (ctest prefixes them with its number), then the end.
        RELAY_REQUIRE_NETNS=1 dpkg-buildpackage -us -uc --build="$what" >"$log" 2>&1 ||
            { grep -B 8 -A 12 -E ': Failure$|\[  FAILED  \] .*\([0-9]+ ms\)$' "$log" | head -n 150; tail -n 40 "$log"; exit 1; }
    fi
    cd ..
    find . -maxdepth 1 -type f \( -name '*.changes' -o -name '*.buildinfo' -o -name '*.deb' -o -name '*.ddeb' \
        -o -name '*.dsc' -o -name '*.tar.*' \) -exec cp {} /build/out/ \;
    exit 0
fi

# shellcheck source=tools/pipeline/lib.sh
. "$(dirname "$(realpath "$0")")/lib.sh"
release=$1 arch=$2 what=$3 source=$4 out=$5 cache=$6
case $what in full | any | all) ;; *) echo "build: full, any or all, not $what"; exit 1 ;; esac
tarball=$(pipeline_tarball "$cache" "$release" build "$arch")
rm -rf "$out" && mkdir -p "$out"
in_chroot "$tarball" "$release" "$arch" "$source" "$out" "$0" --in-chroot "$what"
echo "build $release $arch $what: $(find "$out" -maxdepth 1 -type f -printf '%f\n' | sort | paste -sd' ')"
