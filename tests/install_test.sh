#!/bin/sh
# Installs the build as a packager would, under another prefix into a staging directory, and checks
# what lands there: the relay, its units naming that relay and accepted by systemd, the
# advertisement's user, the man pages filled in and dated by debian/changelog, the example drop-in.
# Usage: tests/install_test.sh BUILD-DIR UNIT-DIR SYSUSERS-DIR
set -eu
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
command -v systemd-analyze >/dev/null || { echo "FAILED: systemd-analyze is not installed: the units cannot be verified"; exit 1; }
# The staging directory stands for the machine's root: systemd's targets there as on this machine.
mkdir -p "$stage/usr/lib/systemd/system"
cp "$(realpath /lib/systemd/system)"/*.target "$stage/usr/lib/systemd/system/"
# and Avahi's publisher, which the advertisement runs where Avahi is installed (a stand-in: the
# check looks for the file).
mkdir -p "$stage/usr/bin" && touch "$stage/usr/bin/avahi-publish" && chmod 755 "$stage/usr/bin/avahi-publish"
DESTDIR=$stage cmake --install "$1" --prefix /usr/local >/dev/null
units=$stage$2
fail() { echo "FAILED: $*"; find "$stage" -type f ! -name '*.target' ! -name avahi-publish | sed "s#^$stage#    #"; exit 1; }

[ -x "$stage/usr/local/sbin/nmea-relay" ] || fail "no /usr/local/sbin/nmea-relay"
# shellcheck disable=SC2015 # either missing is a failure
[ -x "$stage/usr/local/bin/nmea-relay-check" ] && [ -f "$stage/usr/local/share/man/man1/nmea-relay-check.1" ] ||
    fail "no /usr/local/bin/nmea-relay-check with its man page"
grep -qx 'ExecStart=/usr/local/sbin/nmea-relay' "$units/nmea-relay.service" ||
    fail "the unit does not start /usr/local/sbin/nmea-relay: $(grep ExecStart "$units/nmea-relay.service")"
[ -f "$units/nmea-relay-retry.timer" ] || fail "no nmea-relay-retry.timer beside the unit"
grep -qx 'ExecStart=/usr/local/bin/nmea-relay-check --watch' "$units/nmea-relay-watch.service" ||
    fail "the watch does not run /usr/local/bin/nmea-relay-check: $(grep ExecStart "$units/nmea-relay-watch.service")"
grep -q '^ExecStart=/usr/bin/avahi-publish .* _nmea-0183._tcp 10110$' "$units/nmea-relay-dnssd.service" ||
    fail "the advertisement does not name port 10110: $(grep ExecStart= "$units/nmea-relay-dnssd.service")"
user=$(sed -n 's/^User=//p' "$units/nmea-relay-dnssd.service")
grep -q "^u $user " "$stage$3/nmea-relay.conf" ||
    fail "the advertisement runs as $user, which the sysusers file does not make"
grep -q '^\.TH NMEA-RELAY 8 "[0-9-]*" "nmea-relay [0-9][0-9.]*"' "$stage/usr/local/share/man/man8/nmea-relay.8" ||
    fail "the man page's title is not filled in"
# Both pages are dated by debian/changelog's newest entry, the day its trailer line writes.
changelog=$(dirname "$0")/../debian/changelog
released=$(sed -n 's/^ -- .*  [A-Z][a-z][a-z], \([0-9]* [A-Z][a-z][a-z] [0-9]*\) .*/\1/p' "$changelog" | head -n 1)
# shellcheck disable=SC2015 # no date found or none that date reads: either is a failure
[ -n "$released" ] && released=$(LC_ALL=C date -d "$released" +%F) ||
    fail "no date in the newest trailer line of $changelog: '$released'"
for page in man8/nmea-relay.8 man1/nmea-relay-check.1; do
    grep -q "^\.TH [A-Z-]* [18] \"$released\" " "$stage/usr/local/share/man/$page" ||
        fail "$page is not dated $released, as debian/changelog's newest entry: $(head -n 1 "$stage/usr/local/share/man/$page")"
done
[ -f "$stage/usr/local/share/doc/nmea-relay/examples/boat-network-only.conf" ] || fail "no example drop-in"
systemd-analyze verify --man=no --root="$stage" "$units/nmea-relay.service" "$units/nmea-relay-retry.timer" \
    "$units/nmea-relay-dnssd.service" "$units/nmea-relay-watch.service" ||
    fail "systemd-analyze verify refused the units"
echo "installed under /usr/local: the relay, the check with its man page, $2/nmea-relay.service starting it, the watch, the timer, the advertisement and its user, the man page, both pages dated $released, the example"
