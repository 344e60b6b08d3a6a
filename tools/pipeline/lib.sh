# shellcheck shell=bash
# What the jobs of Debian's own pipeline (tools/debian_pipeline.sh) share, sourced by each: the
# root file systems of the release they run on, made by mmdebstrap from the archive apt already
# uses and kept as tarballs in CACHEDIR while what goes into them is unchanged, and a way to run a
# job's script in a throwaway copy of one. As root, like tools/build_debs.sh.
top=$(dirname "$(dirname "$(dirname "$(realpath "${BASH_SOURCE[0]}")")")")
. "$top/tools/chroot.sh"
[ "$(id -u)" = 0 ] || { echo "${0##*/}: needs root (mmdebstrap's chroots)"; exit 1; }

# pipeline_tarball CACHEDIR RELEASE KIND ARCH: the tarball of KIND for ARCH, made unless cached;
# prints its path on the last line. KIND is
#   build:     a clean build chroot, as sbuild's: build-essential and the build dependencies;
#   tools:     the same with the tools of the other jobs (lintian, blhc, reprotest, piuparts) and
#              the user salsa-ci, whom reprotest's second build runs as, as on Salsa;
#   container: a system to boot with systemd as PID 1, for the as-installed tests, with ssh for
#              autopkgtest and what the tests depend on beyond the package (debian/tests/control).
# A build dependency added to debian/control makes the chroots again: the file is in their key.
pipeline_tarball() {
    local cache=$1 release=$2 kind=$3 arch=$4 sources options=() deps more
    mkdir -p "$cache"
    sources=$cache/$release.sources
    chroot_sources "$release" >"$sources"
    mapfile -t options < <(chroot_aptopts "$release")
    options+=(--architectures="$arch")
    # What apt-get build-dep reads, from a path in the cache: the chroot is kept while its options
    # are the same, and a path in the clone would make every new clone build it again.
    deps=$cache/deps-$release
    rm -rf "$deps" && mkdir -p "$deps"
    cp -r "$top/debian" "$deps/"
    # shellcheck disable=SC2016,SC2054 # the hooks' shell expands $1, the chroot; --include takes commas
    case $kind in
        build | tools)
            options+=(--variant=buildd
                --customize-hook="mkdir -p \"\$1/build/deps\""
                --customize-hook="copy-in $deps/debian /build/deps"
                --customize-hook="chroot \"\$1\" sh -c 'cd /build/deps && apt-get -y build-dep ./'"
                --customize-hook='rm -rf "$1/build"')
            [ "$kind" = build ] ||
                options+=(--include=lintian,blhc,reprotest,disorderfs,faketime,sudo,locales-all,piuparts
                    --customize-hook='chroot "$1" useradd --create-home salsa-ci')
            ;;
        container)
            more=$(test_depends)
            options+=(--variant=minbase
                --include="systemd-sysv,dbus,openssh-server,apt-utils${more:+,$more}")
            ;;
        *) echo "pipeline_tarball: no kind $kind" >&2; return 1 ;;
    esac
    chroot_tarball "$cache/$release-$kind-$arch.tar" "$top/debian/control" "$release" "$sources" "${options[@]}" >&2 ||
        return
    echo "$cache/$release-$kind-$arch.tar"
}

# test_depends: what the container tests depend on beyond the package itself, comma-separated:
# the Depends of debian/tests/control's stanzas that declare isolation-container, without @.
test_depends() {
    awk -v RS= '/isolation-container/' "$top/debian/tests/control" |
        sed -n 's/^Depends: *//p' | tr ',' '\n' | sed 's/^ *//; s/ *$//' | grep -vx '@' | { grep . || true; } | sort -u | paste -sd,
}

# in_chroot TARBALL RELEASE ARCH INDIR OUTDIR SCRIPT [ARG...]: runs SCRIPT with its arguments, as
# root, in a fresh copy of the chroot in TARBALL that nothing outlives, INDIR's files in /build/in
# and what the script leaves in /build/out copied to OUTDIR. The build's own network is this
# machine's. Further mmdebstrap options in the array chroot_options. As root, mmdebstrap makes the
# chroot in a folder of this machine: plain commands copy in and out. Its special hooks (tar-in,
# sync-in, sync-out) go through a socket, and now and then one ended by SIGPIPE here (mmdebstrap
# 1.3.5: "special hook failed with exit code 13").
in_chroot() {
    local tarball=$1 release=$2 arch=$3 in=$4 out=$5 script=$6 sources
    shift 6
    sources=$(dirname "$tarball")/$release.sources
    mkdir -p "$out"
    in=$(realpath "$in") out=$(realpath "$out")
    cp "$script" "$in/.job"
    # shellcheck disable=SC2016 # the hooks' shell expands $1, the chroot
    mmdebstrap --quiet --variant=custom --skip=update,setup,cleanup --architectures="$arch" \
        --setup-hook="tar -C \"\$1\" -xf $tarball" \
        --customize-hook="mkdir -p \"\$1/build/out\" && cp -a $in \"\$1/build/in\"" \
        "${chroot_options[@]}" \
        --customize-hook="chroot \"\$1\" /build/in/.job $(printf '%q ' "$@")" \
        --customize-hook="cp -a \"\$1/build/out/.\" $out/" \
        "$release" /dev/null "$sources" </dev/null
    rm -f "$in/.job"
}
chroot_options=()

# in_tools_chroot RELEASE CACHEDIR SCRIPT ARG...: runs SCRIPT --in-chroot ARG... by in_chroot, in
# the tools chroot of RELEASE for this machine's architecture, the files named on standard input,
# one a line, in /build/in.
in_tools_chroot() {
    local release=$1 cache=$2 script=$3 arch tarball in out file status=0
    shift 3
    arch=$(dpkg --print-architecture)
    tarball=$(pipeline_tarball "$cache" "$release" tools "$arch" | tail -n 1) || return
    in=$(mktemp -d) out=$(mktemp -d)
    while read -r file; do cp "$file" "$in/"; done
    in_chroot "$tarball" "$release" "$arch" "$in" "$out" "$script" --in-chroot "$@" || status=$?
    rm -rf "$in" "$out"
    return "$status"
}
