#!/bin/bash
# The source package in Debian's form, 3.0 (quilt): the tarball of make dist as the upstream
# tarball (nmea-relay_VERSION.orig.tar.gz), the debian/ folder in it as the packaging. The
# changelog's newest entry must be the tarball's version with a Debian revision (1.4.1-1).
# Usage: tools/pipeline/source.sh TARBALL OUTDIR (OUTDIR is made afresh)
set -euo pipefail
tarball=$(realpath "$1") out=$2
name=$(basename "$tarball" .tar.gz)
upstream=${name##*-}
rm -rf "$out" && mkdir -p "$out"
cp "$tarball" "$out/nmea-relay_$upstream.orig.tar.gz"
tar -xzf "$tarball" -C "$out"
version=$(dpkg-parsechangelog -l "$out/$name/debian/changelog" -S Version)
# shellcheck disable=SC2015 # either wrong is a failure
[ "${version%-*}" = "$upstream" ] && [ "$version" != "$upstream" ] ||
    { echo "source: debian/changelog says $version, not $upstream with a Debian revision"; exit 1; }
(cd "$out" && dpkg-source -b "$name")
rm -rf "${out:?}/$name"
echo "source: $(cd "$out" && ls)"
