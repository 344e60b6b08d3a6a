#!/bin/bash
# Debian's piuparts on the packages for this machine's architecture: for each release, installed,
# removed and purged in a minimal system of that release, with nothing left behind; then the
# upgrade from the first release to the last with the relay installed from the signed repository,
# the last release's package coming from it too. The minimal systems are made with mmdebstrap and
# kept in CACHEDIR while what goes into them is unchanged.
# Usage, as root: tools/piuparts.sh DEBDIR CACHEDIR RELEASE...
#   DEBDIR holds RELEASE/nmea-relay_*_ARCH.deb and repo/ (make repo's, with its key).
set -euo pipefail
debs=$(realpath "$1") cache=$2
shift 2
top=$(dirname "$(dirname "$(realpath "$0")")")
. "$top/tools/chroot.sh"
[ "$(id -u)" = 0 ] || { echo "make test-piuparts: needs root (piuparts' chroots)"; exit 1; }
arch=$(dpkg --print-architecture)
repo=$debs/repo
mkdir -p "$cache"
cache=$(realpath "$cache")
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}

# piuparts' own base systems are what debootstrap makes of a release (minbase), as a gzipped
# tarball, which is what it unpacks, with systemd: the package is for machines that run it (its
# sysusers file needs systemd-sysusers), and systemd's own purge would leave its directories.
for release; do
    chroot_sources "$release" >"$cache/$release.sources"
    chroot_tarball "$cache/$release.tgz" "" "$release" "$cache/$release.sources" --variant=minbase --include=systemd
done

# piuparts RELEASE... : piuparts with its log kept; says what it concluded.
run_piuparts() {
    local name=$1 log=$cache/$1.log
    shift
    # debconf's dpkg-preconfigure, run by apt before any install, makes a scratch folder for
    # templates that it leaves behind: no file of the relay's.
    if piuparts --mirror="$mirror main" --ignore=/var/cache/debconf/tmp.ci/ "$@" >"$log" 2>&1; then
        echo "piuparts $name: $(sed -n 's/^[0-9ms.]* INFO: PASS: //p' "$log" | paste -sd';' - | sed 's/;/; /g')"
    else
        tail -n 40 "$log"
        echo "piuparts $name: FAILED (its log: $log)"
        return 1
    fi
}

status=0
for release; do
    run_piuparts "$release" -d "$release" -b "$cache/$release.tgz" --no-upgrade-test \
        "$(echo "$debs/$release"/nmea-relay_*_"$arch".deb)" || status=1
done

# The upgrade, as a board is upgraded: Debian's archive and the relay's repository both move on
# from the first release to the last.
line() { echo "deb [signed-by=$repo/nmea-relay-archive-keyring.gpg] file://$repo $1 main"; }
first=$1 last=${*: -1}
# shellcheck disable=SC2046 # one -d a release
if run_piuparts "$first-to-$last" $(printf -- '-d %s ' "$@") -b "$cache/$first.tgz" --bindmount="$repo" \
    --extra-repo="$(line "$first")" --testdebs-repo="$(line "$last")" --distupgrade-to-testdebs --apt nmea-relay; then
    # What it installed first and what the upgrade unpacked over it.
    upgraded=$(grep -o 'Unpacking nmea-relay ([^)]*) over ([^)]*)' "$cache/$first-to-$last.log" | tail -n 1)
    echo "piuparts $first-to-$last: ${upgraded:-no upgrade of nmea-relay in its log}"
    version() { dpkg-deb -f "$(echo "$debs/$1"/nmea-relay_*_"$arch".deb)" Version; }
    [ "$upgraded" = "Unpacking nmea-relay ($(version "$last")) over ($(version "$first"))" ] || status=1
else
    status=1
fi
exit $status
