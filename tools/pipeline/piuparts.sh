#!/bin/bash
# Salsa CI's piuparts job: RELEASE's piuparts, with Salsa's options (its scripts, --allow-database,
# what the purge leaves a warning), on the package for this machine's architecture: installed,
# removed and purged in a minimal system of RELEASE. What the purge leaves fails here all the same.
# It runs in the chroot of RELEASE's tools, as Salsa runs RELEASE's piuparts: Debian 12's, which
# make test-piuparts runs on this machine, failed on unstable, its debsums check taking unstable's
# /usr/bin/sync for a file changed in the test system. The minimal system
# is what mmdebstrap makes of RELEASE (minbase) with systemd, whose systemd-sysusers makes the
# package's user at install; kept in CACHEDIR/piuparts/ while what goes into it is unchanged.
# Usage, as root: tools/pipeline/piuparts.sh RELEASE DEBDIR CACHEDIR
set -euo pipefail

if [ "${1-}" = --in-chroot ]; then
    release=$2 mirror=$3
    cd /build/in
    piuparts --version
    status=0
    piuparts --scriptsdir /etc/piuparts/scripts --allow-database --warn-on-leftovers-after-purge \
        --mirror="$mirror main" -d "$release" -b "/build/in/$release.tgz" ./nmea-relay_*.deb \
        >/build/out/piuparts.log 2>&1 || status=$?
    left=$(grep -E 'WARN: .*(left|leftover)' /build/out/piuparts.log || true)
    if [ "$status" != 0 ] || [ -n "$left" ]; then
        tail -n 60 /build/out/piuparts.log
        echo "piuparts: exit status $status${left:+; the purge left files behind}"
        exit 1
    fi
    echo "piuparts: $(sed -n 's/^[0-9ms.]* INFO: PASS: //p' /build/out/piuparts.log | paste -sd';' - | sed 's/;/; /g')"
    exit 0
fi

# shellcheck source=tools/pipeline/lib.sh
. "$(dirname "$(realpath "$0")")/lib.sh"
release=$1 debs=$2 cache=$3
mkdir -p "$cache/piuparts"
chroot_sources "$release" >"$cache/piuparts/$release.sources"
mapfile -t aptopts < <(chroot_aptopts "$release")
chroot_tarball "$cache/piuparts/$release.tgz" "" "$release" "$cache/piuparts/$release.sources" \
    --variant=minbase --include=systemd "${aptopts[@]}"
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' "$cache/piuparts/$release.sources" | head -n 1)
printf '%s\n' "$cache/piuparts/$release.tgz" "$debs"/nmea-relay_*_"$(dpkg --print-architecture)".deb |
    in_tools_chroot "$release" "$cache" "$0" "$release" "${mirror:-http://deb.debian.org/debian}"
