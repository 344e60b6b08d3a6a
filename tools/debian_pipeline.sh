#!/bin/bash
# Debian's own pipeline, the default jobs of Salsa CI that a sponsor runs before an upload, on
# RELEASE (unstable), with Salsa's options, each job by its script in tools/pipeline/, each
# named as it begins and timed as it ends. The first job that fails
# ends the run, naming itself. Everything it makes goes to OUTDIR; the chroots and the container
# are kept in CACHEDIR (HACKING.md, "Debian's pipeline", says what each job checks).
# Usage, as root: tools/debian_pipeline.sh TARBALL OUTDIR CACHEDIR [RELEASE]
#   TARBALL is make dist's, the upstream tarball of the source package.
set -euo pipefail
tarball=$1 out=$2 cache=$3 release=${4:-unstable}
top=$(dirname "$(dirname "$(realpath "$0")")")
pipeline=$top/tools/pipeline
arch=$(dpkg --print-architecture)
mkdir -p "$out" "$cache"
out=$(realpath "$out") cache=$(realpath "$cache")
version=$(tar -xzOf "$tarball" --wildcards '*/debian/changelog' | dpkg-parsechangelog -l - -S Version)

# job NAME COMMAND...: the job's lines prefixed with its name, then its time; fails the run if it fails.
job() {
    local name=$1 began=$SECONDS status=0
    shift
    echo "debian-pipeline: $name: began at $(date +%H:%M:%S)"
    "$@" 2>&1 | sed -u "s/^/$name| /" || status=$?
    if [ "$status" != 0 ]; then
        echo "debian-pipeline: $name FAILED after $((SECONDS - began)) s (exit status $status); the lines above say why"
        exit 1
    fi
    echo "debian-pipeline: $name passed in $((SECONDS - began)) s"
}


job "source" "$pipeline/source.sh" "$tarball" "$out/source"
job "build ($release, $arch)" "$pipeline/build.sh" "$release" "$arch" full "$out/source" "$out/$release" "$cache"
job "lintian" "$pipeline/lintian.sh" "$release" "$out/$release/nmea-relay_${version}_$arch.changes" "$cache"
job "blhc" "$pipeline/blhc.sh" "$release" "$out/$release/nmea-relay_${version}_$arch.build" "$cache"
job "autopkgtest (container)" "$pipeline/autopkgtest.sh" "$release" "$out/$release" "$out/source" "$out/autopkgtest" "$cache"
job "piuparts" "$pipeline/piuparts.sh" "$release" "$out/$release" "$cache"
job "build i386" "$pipeline/build.sh" "$release" i386 full "$out/source" "$out/$release-i386" "$cache"
job "test-build-any" "$pipeline/build.sh" "$release" "$arch" any "$out/source" "$out/$release-any" "$cache"
job "test-build-all" "$pipeline/build.sh" "$release" "$arch" all "$out/source" "$out/$release-all" "$cache"
job "reprotest" "$pipeline/reprotest.sh" "$release" "$out/source" "$out/reprotest" "$cache"
echo "debian-pipeline: every job passed on $release in $SECONDS s: $out"
