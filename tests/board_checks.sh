#!/bin/bash
# Runs on an emulated board right after its first boot, as root, over ssh: what only a board shows,
# that the package's own tests (debian/tests, which run next) cannot. The package installed into
# the image before that boot; its purge; an ARMv6 board refused; the previous release
# (/root/nmea-relay-previous.deb) installed as its owners installed it, the owner's CHOICE applied
# (disabled, masked, drop-in, or nothing), then the signed repository on the "USB stick"
# (/media/usb/nmea-relay) set up as the README says and apt upgrade: the choice kept, the retry
# timer left alone. It leaves the relay installed, enabled and running. One line a check, as the
# tests print them.
# Usage: tests/board_checks.sh VERSION CHOICE
# A dpkg or apt run takes an emulated board a minute or more, so each runs once: the purge from
# installed runs the removal's scripts too, and apt's install afresh from the repository is
# port-owner's, on the PCs.
cd "$(dirname "$0")/.." || exit
set -u
. debian/tests/common
version=$1 choice=${2-}
# shellcheck disable=SC2034 # previous: the eval'd check of the previous release reads it
deb=/root/nmea-relay.deb previous=/root/nmea-relay-previous.deb stick=/media/usb/nmea-relay

purged() {
    local left
    left=$(dpkg-query -W -f='${db:Status-Status}' nmea-relay 2>/dev/null | grep -vx not-installed)
    left+=$(find /etc/systemd /lib/systemd /usr/lib/systemd /var/lib/systemd /usr/sbin /usr/share/man \
        /usr/share/doc /var/lib/dpkg/info -name '*nmea-relay*' 2>/dev/null)
    [ -z "$left" ] || { echo "left: $left"; return 1; }
}

# On an ARMv6 board (uname -m faked to say armv6l, as on a Raspberry Pi Zero) dpkg -i refuses the
# package with one line that says why, and installs nothing of it.
armv6_refused() {
    local output
    mkdir -p "$dir/armv6"
    # shellcheck disable=SC2016 # the fake uname's own arguments, when it runs
    printf '#!/bin/sh\n[ "$1" = -m ] && echo armv6l || exec /usr/bin/uname "$@"\n' >"$dir/armv6/uname"
    chmod +x "$dir/armv6/uname"
    if output=$(PATH=$dir/armv6:$PATH dpkg -i "$deb" 2>&1); then
        echo "dpkg -i succeeded: $output"
        return 1
    fi
    echo "$output"
    grep -qx "nmea-relay: this board's processor is armv6l; the relay needs an ARMv7 or newer processor (Raspberry Pi 2 or later, Zero 2 W)" <<<"$output" &&
        purged
}

installed_is() { # VERSION: that version of the package, for this board's architecture
    local installed
    installed=$(dpkg-query -W -f='${Version} ${Architecture} ${db:Status-Status}' nmea-relay)
    [ "$installed" = "$1 $(dpkg --print-architecture) installed" ] || { echo "installed: $installed"; return 1; }
}

# The relay that runs is the installed file, not an older one that an upgrade replaced.
new_binary_runs() {
    local exe
    exe=$(readlink "/proc/$(main_pid)/exe")
    [ "$exe" = /usr/sbin/nmea-relay ] || { echo "the relay runs $exe"; return 1; }
}

# The README's way to a repository on a USB stick: its key, a sources line for this release.
repository_added() {
    install -D -m 644 "$stick/nmea-relay-archive-keyring.gpg" /etc/apt/keyrings/nmea-relay-archive-keyring.gpg &&
        echo "deb [signed-by=/etc/apt/keyrings/nmea-relay-archive-keyring.gpg] file:$stick $(. /etc/os-release && echo "$VERSION_CODENAME") main" \
            >/etc/apt/sources.list.d/nmea-relay.list &&
        apt-get update 2>&1 | tee "$dir/update" && ! grep -q '^[WE]:' "$dir/update"
}

# What the owner did, and what must hold of it once upgraded: disabled or masked stays so and
# stopped; the drop-in shuts the marina out. Where the relay is enabled, the new binary runs and
# relays. The previous release's nmea-relay-check does not list sockets: that its relay listens
# again, before the marina's client is refused, a client on this board's loopback (which the
# drop-in lets in) tells.
choose() {
    case $choice in
        disabled) systemctl disable --now "$unit" ;;
        masked) systemctl mask --now "$unit" ;;
        drop-in) hosts_up && boat_network_only yes && wait_for 20 port_open 10110 && ! marina_connects ;;
        '') ;;
    esac
}
choice_kept() {
    case $choice in
        disabled) unit_is disabled inactive ;;
        masked) unit_is masked inactive ;;
        drop-in) unit_is enabled active && systemctl show -p IPAddressAllow "$unit" | grep 192.0.2.0/24 &&
            wait_for 20 held_by nmea-relay && ! marina_connects ;;
        '') unit_is enabled active ;;
    esac
}
unchosen() {
    case $choice in
        disabled) systemctl enable --now "$unit" ;;
        masked) systemctl unmask "$unit" && systemctl start "$unit" ;;
        drop-in) boat_network_only '' && hosts_down ;;
    esac
}
timer_left_alone() { [ "$(systemctl is-active nmea-relay-retry.timer)" = inactive ]; }

echo "== first boot, with the package installed into the image"
check "installed into the image: enabled and active at first boot" unit_is enabled active
check "installed into the image: relaying at first boot" relays
check "dpkg -P: succeeds" dpkg -P nmea-relay
check "dpkg -P: stopped" sh -c "! systemctl is-active $unit"
check "dpkg -P: port 10110 closed" port_closed
check "dpkg -P: nothing of the package left" purged
check "on an ARMv6 board: dpkg -i refuses with one line saying why, installs nothing" armv6_refused

echo "== the previous release, then this one from the repository with apt upgrade"
# shellcheck disable=SC2016 # expanded by eval, inside check
check "the previous release installed with dpkg -i: enabled and active" eval 'dpkg -i "$previous" && unit_is enabled active'
check "the owner's choice on the previous release: ${choice:-none}" choose
check "the signed repository set up as the README says: apt update" repository_added
check "apt upgrade: $version installed" eval "apt-get -y upgrade && installed_is $version"
check "upgraded: the owner's choice kept: ${choice:-none}" choice_kept
check "upgraded: the retry timer not started" timer_left_alone
if [ "$choice" != disabled ] && [ "$choice" != masked ]; then
    check "upgraded: the new binary runs" new_binary_runs
    check "upgraded: a client gets a datagram byte for byte; the log holds exactly its lines" relays
fi
unchosen >/dev/null 2>&1
check "the owner's choice undone: enabled and active, holding the port" \
    eval 'wait_for 20 held_by nmea-relay && unit_is enabled active'
finish
