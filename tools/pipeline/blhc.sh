#!/bin/bash
# Salsa CI's blhc job: RELEASE's blhc on a build's log, with Salsa's options but for --color (this
# is a log): whether every compiler and linker line carries Debian's hardening flags. It must say
# nothing.
# Usage, as root: tools/pipeline/blhc.sh RELEASE BUILDLOG CACHEDIR
set -euo pipefail

if [ "${1-}" = --in-chroot ]; then
    status=0
    said=$(blhc --debian --line-numbers "/build/in/$2" 2>&1) || status=$?
    if [ "$status" != 0 ] || [ -n "$said" ]; then
        printf '%s\n' "$said"
        echo "blhc: exit status $status on $2"
        exit 1
    fi
    echo "blhc: nothing to say of $2 ($(grep -c -E '(^|[ /])([a-z0-9_]+-linux-gnu[a-z]*-)?(g\+\+|c\+\+|gcc|cc)(-[0-9]+)? ' "/build/in/$2") compiler and linker lines)"
    exit 0
fi

# shellcheck source=tools/pipeline/lib.sh
. "$(dirname "$(realpath "$0")")/lib.sh"
release=$1 log=$2 cache=$3
echo "$log" | in_tools_chroot "$release" "$cache" "$0" "$(basename "$log")"
