#!/bin/bash
# Salsa CI's lintian job: RELEASE's lintian on a .changes of the source and the binaries, with
# Salsa's options. What Salsa fails on, an error, fails here too, and so does any tag it shows
# besides (warning, info, pedantic): each is mended or overridden in debian/source/lintian-overrides
# or debian/nmea-relay.lintian-overrides, with the reason beside it.
# Usage, as root: tools/pipeline/lintian.sh RELEASE CHANGES CACHEDIR
set -euo pipefail

if [ "${1-}" = --in-chroot ]; then
    lintian --version
    status=0
    lintian --suppress-tags unreleased-changes,changelog-distribution-does-not-match-changes-file \
        --display-info --pedantic --fail-on error --allow-root "/build/in/$2" >/build/out/lintian.log 2>&1 || status=$?
    cat /build/out/lintian.log
    if [ "$status" != 0 ] || grep -qE '^[EWIPX]: ' /build/out/lintian.log; then
        echo "lintian: exit status $status, and the tags above"
        exit 1
    fi
    echo "lintian: no tag on $2 (source and binaries)"
    exit 0
fi

# shellcheck source=tools/pipeline/lib.sh
. "$(dirname "$(realpath "$0")")/lib.sh"
release=$1 changes=$2 cache=$3
arch=$(dpkg --print-architecture)
tarball=$(pipeline_tarball "$cache" "$release" tools "$arch")
in=$(mktemp -d) out=$(mktemp -d)
trap 'rm -rf "$in" "$out"' EXIT
# The .changes and the files it names.
cp "$changes" "$in/"
sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]\{32\} [0-9]* [^ ]* [^ ]* //p' "$changes" |
    while read -r file; do cp "$(dirname "$changes")/$file" "$in/"; done
in_chroot "$tarball" "$release" "$arch" "$in" "$out" "$0" --in-chroot "$(basename "$changes")"
