#!/bin/bash
# Salsa CI's reprotest job: RELEASE's reprotest builds the source package twice, the second time
# under Salsa's variations (environment, file order through disorderfs, home, kernel, locales,
# the path of executables, umask, user and group: the user salsa-ci, host and domain names, the
# number of processors, time zone; not the time, not the build path), and the packages of the two
# builds must be byte for byte the same. With Salsa's options and --verbosity 1, whose lines name
# each build's variations, but without its tests
# (DEB_BUILD_OPTIONS=nocheck): they ran in the build jobs, and as salsa-ci, in a chroot, where the
# kernel makes no user namespace, the end-to-end tests could only skip.
# Usage, as root: tools/pipeline/reprotest.sh RELEASE SOURCEDIR OUTDIR CACHEDIR
set -euo pipefail

if [ "${1-}" = --in-chroot ]; then
    cd /build/in
    dpkg-query -W reprotest disorderfs
    status=0
    DEB_BUILD_OPTIONS=nocheck reprotest --verbosity 1 --min-cpus "$(nproc)" --vary=-time --vary=-build_path \
        --vary=user_group.available+=salsa-ci,domain_host.use_sudo=1 --no-diffoscope ./*.dsc -- null \
        >/build/out/reprotest.log 2>&1 || status=$?
    if [ "$status" != 0 ]; then
        tail -n 60 /build/out/reprotest.log
        echo "reprotest: exit status $status"
        exit 1
    fi
    grep -E '^(=+|Reproduction successful|No differences|Checking|[0-9a-f]{64} )' /build/out/reprotest.log | tail -n 20
    echo "reprotest: the two builds are byte for byte the same"
    exit 0
fi

# shellcheck source=tools/pipeline/lib.sh
. "$(dirname "$(realpath "$0")")/lib.sh"
release=$1 source=$2 out=$3 cache=$4
arch=$(dpkg --print-architecture)
tarball=$(pipeline_tarball "$cache" "$release" tools "$arch")
in=$(mktemp -d)
trap 'rm -rf "$in"' EXIT
cp "$source"/*.dsc "$source"/*.tar.* "$in/"
# disorderfs, which reverses the order of files in a folder, is a FUSE file system.
# shellcheck disable=SC2016 # the hook's shell expands $1, the chroot
chroot_options=(--customize-hook='[ -e "$1/dev/fuse" ] || mknod -m 666 "$1/dev/fuse" c 10 229')
in_chroot "$tarball" "$release" "$arch" "$in" "$out" "$0" --in-chroot
