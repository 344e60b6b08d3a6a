#!/bin/bash
# What the service does on a board where another program holds TCP port 10110 for 20 minutes: the
# journal lines about its units and how often it started the relay, then, the port freed, how soon
# the relay held it, and how soon it was back once killed. The as-installed test "restarts" with
# the port held for 1200 s instead of 120 s, on one PC. A measurement, not a test: about 35 minutes
# on an emulated PC.
# Usage, as root, after make test-board (its packages, previous release and repository in DEBDIR):
#   bench/port_taken.sh DEBDIR WORKDIR CACHEDIR [RELEASE:ARCH:KERNEL]
#   (the board defaults to bookworm:amd64:amd64; WORKDIR and CACHEDIR may be make test-board's,
#   build/board and /var/cache/nmea-relay/board)
set -euo pipefail
RELAY_PORT_HELD=1200 exec "$(dirname "$0")/../tests/board_test.sh" "$1" "$2" "$3" \
    "${4:-bookworm:amd64:amd64}::restarts"
