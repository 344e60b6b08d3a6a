#!/bin/bash
# Turns packages into a signed apt repository in OUTDIR, in the shape any web server or a USB stick
# can serve: one suite per Debian release (bookworm for ~deb12u1, trixie for ~deb13u1), component
# main, the packages of every architecture given, and the public key beside them:
#   OUTDIR/nmea-relay-archive-keyring.gpg   the key apt checks the suites with (signed-by=)
#   OUTDIR/dists/SUITE/{Release,InRelease,Release.gpg}, .../main/binary-ARCH/Packages{,.gz}
#   OUTDIR/pool/SUITE/*.deb
# Signed with the key KEY from gpg's keyring (GNUPGHOME), the maintainer's; KEY "throwaway" makes
# a key for the occasion, in OUTDIR.gnupg, for tests.
# Usage: tools/make_repo.sh KEY OUTDIR DEB...
set -euo pipefail
key=$1 out=$(realpath -m "$2")
shift 2
for tool in apt-ftparchive gpg; do
    command -v $tool >/dev/null || { echo "make repo: $tool is missing (apt-utils, gnupg)"; exit 1; }
done
if [ "$key" = throwaway ]; then
    export GNUPGHOME=$out.gnupg
    # An agent of an earlier run would hold on to the keyring removed here; this run's ends with it.
    gpgconf --kill gpg-agent 2>/dev/null || true
    trap 'gpgconf --kill gpg-agent 2>/dev/null || true' EXIT
    rm -rf "$GNUPGHOME" && mkdir -p "$GNUPGHOME"
    chmod 700 "$GNUPGHOME"
    gpg --batch --quiet --passphrase '' \
        --quick-generate-key 'nmea-relay throwaway test key <test@nmea-relay.invalid>' ed25519 sign never
    key=$(gpg --batch --with-colons --list-secret-keys | sed -n 's/^fpr:*\([0-9A-F]*\):$/\1/p' | head -n 1)
fi

rm -rf "$out"
mkdir -p "$out"
for deb; do
    version=$(dpkg-deb -f "$deb" Version)
    case $version in
        *~deb12u*) suite=bookworm ;;
        *~deb13u*) suite=trixie ;;
        *) echo "make repo: $deb is for no Debian release (version $version; make deb gives ~deb12u1, ~deb13u1)"; exit 1 ;;
    esac
    mkdir -p "$out/pool/$suite"
    cp "$deb" "$out/pool/$suite/"
done

cd "$out"
for suite in pool/*; do
    [ -e "$suite" ] || continue
    suite=${suite#pool/}
    architectures=$(for deb in "pool/$suite"/*.deb; do dpkg-deb -f "$deb" Architecture; done | sort -u | paste -sd' ')
    for arch in $architectures; do
        dir=dists/$suite/main/binary-$arch
        mkdir -p "$dir"
        apt-ftparchive --arch "$arch" packages "pool/$suite" >"$dir/Packages"
        gzip -9n <"$dir/Packages" >"$dir/Packages.gz"
    done
    apt-ftparchive -o APT::FTPArchive::Release::Origin=nmea-relay -o APT::FTPArchive::Release::Label=nmea-relay \
        -o APT::FTPArchive::Release::Suite="$suite" -o APT::FTPArchive::Release::Codename="$suite" \
        -o APT::FTPArchive::Release::Architectures="$architectures" -o APT::FTPArchive::Release::Components=main \
        release "dists/$suite" >"dists/$suite/Release.new"
    mv "dists/$suite/Release.new" "dists/$suite/Release"
    gpg --batch --yes --local-user "$key" --clearsign -o "dists/$suite/InRelease" "dists/$suite/Release"
    gpg --batch --yes --local-user "$key" --armor --detach-sign -o "dists/$suite/Release.gpg" "dists/$suite/Release"
    echo "suite $suite: $(cd "pool/$suite" && printf '%s\n' * | paste -sd' ')"
done
gpg --batch --quiet --export "$key" >nmea-relay-archive-keyring.gpg
echo "signed with $(gpg --batch --quiet --with-colons --list-keys "$key" | sed -n 's/^uid:[^:]*:[^:]*:[^:]*:[^:]*:[^:]*:[^:]*:[^:]*:[^:]*:\([^:]*\):.*/\1/p' | head -n 1) ($key); its public key: $out/nmea-relay-archive-keyring.gpg"
