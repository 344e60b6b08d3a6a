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
# The .changes and the files it names.
{
    echo "$changes"
    sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]\{32\} [0-9]* [^ ]* [^ ]* //p' "$changes" | sed "s|^|$(dirname "$changes")/|"
} | in_tools_chroot "$release" "$cache" "$0" "$(basename "$changes")"
