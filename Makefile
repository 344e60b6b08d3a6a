# A front door for newcomers; CMake holds the real build. A plain make builds.
BUILD ?= build
.DEFAULT_GOAL := all

.PHONY: all deps run test test-armhf armhf test-arm64 arm64 deb previous deb-here repo test-board test-piuparts test-asan test-tsan lint bench bench-cadence footprint \
	dist test-dist debian-pipeline clean

# Our own builds treat warnings as errors; a distribution's plain CMake build does not.
CMAKE := cmake -DRELAY_WERROR=ON
VERSION := ${shell sed -n 's/^project(nmea-relay VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt}

# Installs what debian/control lists for the given build profiles when this machine lacks some of
# it, saying what; otherwise installs nothing. A fresh Debian 12 needs only make to begin with.
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)
APT := $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get -y -qq
define need
	@if ! lacking=$$(dpkg-checkbuilddeps -P '$(1)' 2>&1); then \
	    echo "make: installing what debian/control lists and this machine lacks: $$(echo "$$lacking" | sed 's/.*dependencies: //; s/.*not found$$/dpkg-dev and the rest of it/')"; \
	    $(APT) update && $(APT) build-dep -P '$(1)' ./; \
	fi
endef

# What every target below needs, installed at once: CI runs the boards beside the other targets,
# and two apt runs at a time would fail on dpkg's lock.
comma := ,
PROFILES := $(subst $() ,$(comma),$(patsubst %,pkg.nmea-relay.%,armhf arm64 deb board repo piuparts lint bench dist pipeline))
deps:
	$(call need,$(PROFILES))

all:
	$(call need,)
	$(CMAKE) -S . -B $(BUILD)
	cmake --build $(BUILD) -j 2

run: all
	./$(BUILD)/nmea-relay

# Eight tests at a time on two processors: each end-to-end test has a network namespace of its own,
# and most of their time is waiting on the relay's one-second passes and the watch's judgements.
test: all
	ctest --test-dir $(BUILD) -j 8 --output-on-failure

# The relay and every test built for 32-bit (armhf) or 64-bit (arm64) ARM and run under qemu-user.
CROSS_armhf := arm-linux-gnueabihf
CROSS_arm64 := aarch64-linux-gnu
armhf arm64:
	$(call need,pkg.nmea-relay.$@)
	$(CMAKE) -S . -B $(BUILD)-$@ -DCMAKE_TOOLCHAIN_FILE=cmake/cross.cmake -DRELAY_CROSS=$(CROSS_$@)
	cmake --build $(BUILD)-$@ -j 2

test-armhf test-arm64: test-%: %
	ctest --test-dir $(BUILD)-$* -j 2 --output-on-failure

# What the package builds and the boards keep between runs, and between clones, while what goes
# into them is unchanged: the build chroots, the boards' root file systems, the previous
# release's packages, piuparts' base systems (as root, like the targets that make them).
CACHE ?= /var/cache/nmea-relay

# Debian packages for Debian 12 and 13, each for amd64, armhf and arm64, each release's built in a
# clean chroot of that release into $(BUILD)/deb/RELEASE/ (as root). The releases build side by
# side (each line prefixed with its release): much of a build is its tests waiting on the relay's
# passes, a second apart. Any release's failure fails the whole.
RELEASES := bookworm trixie
each_release = printf '%s\n' $(RELEASES) | xargs -P 2 -I{} bash -c 'set -o pipefail; { $(1); } 2>&1 | sed -u "s/^/{}: /"'
deb:
	$(call need,pkg.nmea-relay.deb)
	$(call each_release,tools/build_debs.sh {} $(BUILD)/deb/{} $(CACHE)/chroot)
	for release in $(RELEASES); do (cd $(BUILD)/deb/$$release && sha256sum *.deb >SHA256SUMS && cat SHA256SUMS) || exit 1; done

# The previous release, as its packages were built from the commit that released it: the boards
# upgrade from it. doc/releases names that commit, on its line marked "boards". Built once into
# $(CACHE)/previous/COMMIT/ and copied to $(BUILD)/deb/previous/, which holds nothing else.
PREVIOUS := $(shell awk '!/^#/ && $$4 == "boards" { print $$2; exit }' doc/releases)
previous:
	@[ -n "$(PREVIOUS)" ] || { echo "make previous: no line of doc/releases is marked boards"; exit 1; }
	$(call need,pkg.nmea-relay.deb)
	rm -rf $(BUILD)/deb/previous
	$(call each_release,made=$(CACHE)/previous/$(PREVIOUS)/{}; \
	    [ -e $$made/built ] || { tools/build_debs.sh {} $$made $(CACHE)/chroot $(PREVIOUS) && touch $$made/built; } && \
	    mkdir -p $(BUILD)/deb/previous/{} && cp $$made/nmea-relay_*.deb $(BUILD)/deb/previous/{}/)

# The package built on the machine that will run it, a Raspberry Pi say, with Debian's own tools
# and no chroot, in five stages, each named as it begins and timed as it ends: the tools
# (build-essential) and the build dependencies (apt-get build-dep), each installed only when
# lacking, then dpkg-buildpackage's build, tests and package, into $(BUILD)/deb/here/ with each
# stage's log. A failing stage prints the end of its log. The script installs what is lacking
# itself, rather than need, so that the owner sees those minutes as stages too. Its version, e.g.
# x.y.z~deb12u0, comes before this release's ~deb12u1 package of a repository, which apt then
# installs over it.
deb-here:
	tools/build_debs.sh --here $(BUILD)/deb/here

# A signed apt repository of make deb's packages in $(BUILD)/repo/, to serve from a web server or a
# USB stick, signed with the maintainer's key: make repo REPO_KEY=FINGERPRINT (gpg's keyring).
repo:
	$(call need,pkg.nmea-relay.repo)
	@[ -n "$(REPO_KEY)" ] || { echo "make repo: give the maintainer's key to sign with: make repo REPO_KEY=FINGERPRINT"; exit 1; }
	tools/make_repo.sh $(REPO_KEY) $(BUILD)/repo $(foreach r,$(RELEASES),$(BUILD)/deb/$(r)/nmea-relay_*.deb)

# Each package on an emulated board of its own release and architecture, booted under systemd
# (as root): tests/board_checks.sh, then debian/tests over ssh, each test by its script, but
# port-owner, which reboots the board, by autopkgtest. Each board upgrades from the previous
# release after one of its owner's choices (disabled, masked, the boat's network only) and
# installs from the repository, signed here with a throwaway key. What depends on the
# architecture (the binary, its system-call filters, the package) runs on every board: the board
# checks relay through it under its filters, and service looks closer on the ARM boards. What
# depends on the release's systemd (the IP filter, the relay's and the watch's restarts and start
# limits, which program holds the port at boot) runs on a PC of each release, without service: what it checks beyond the binary (the
# units' verify and exposure, Avahi, nmea-relay-check) is the release's, run on its ARM boards.
# The armhf package of Debian 12 runs on a 64-bit kernel, as on a Raspberry Pi 4 or 5 with the
# 32-bit OS; Debian 13's on a 32-bit one. Every board's root file system is made at once, ahead;
# then four boards run at a time, first the two PCs, the longest, whose tests wait in part (the
# port held, a retry timer, reboots); the times are in doc/measurements.md.
# Once the packages are built, piuparts (make test-piuparts) runs beside the boards, niced: it
# mostly waits on dpkg and the disk.
PC_TESTS := boat-network,restarts,port-owner
BOARDS := bookworm:amd64:amd64:disabled:$(PC_TESTS) trixie:amd64:amd64:disabled:$(PC_TESTS) \
	trixie:arm64:arm64:drop-in:service trixie:armhf:armmp-lpae:masked:service \
	bookworm:arm64:arm64:masked:service bookworm:armhf:arm64:drop-in:service
# A board's root file system needs no package: the boards begin while the packages are built,
# in a process group of their own (make's sh kills a group as -PGID, without "--"), stopped at
# once if a build fails. $(BUILD)/deb starts empty, so
# the boards take this run's packages alone; each checks them by version and checksum. They run
# niced: the end-to-end tests beside them (the sanitizers', the pipeline's builds) time the
# relay's passes and the watch's judgements to a fraction of a second, and with four emulators
# at the same priority they missed their moments; the boards' limits are scaled for delays.
test-board:
	$(call need,pkg.nmea-relay.board)
	$(call need,pkg.nmea-relay.piuparts)
	rm -rf $(BUILD)/deb && mkdir -p $(BUILD)/deb && touch $(BUILD)/deb/building
	setsid nice -n 10 tests/board_test.sh $(BUILD)/deb $(BUILD)/board $(CACHE)/board $(BOARDS) & boards=$$!; \
	trap 'kill -TERM -$$boards 2>/dev/null; exit 1' INT TERM; \
	stage='make deb' && $(MAKE) --no-print-directory deb && \
	    stage='make previous' && $(MAKE) --no-print-directory previous && \
	    stage='the repository (tools/make_repo.sh)' && \
	    tools/make_repo.sh throwaway $(BUILD)/deb/repo $(foreach r,$(RELEASES),$(BUILD)/deb/$(r)/nmea-relay_*.deb) || { \
	        echo "make test-board: $$stage failed (its error is above); the boards are stopped"; \
	        kill -TERM -$$boards; wait $$boards; exit 1; }; \
	rm $(BUILD)/deb/building; \
	nice -n 19 $(MAKE) --no-print-directory test-piuparts; piuparts=$$?; \
	wait $$boards && [ $$piuparts = 0 ]

# piuparts on the PC packages of both releases (installed, removed, purged: nothing left behind),
# and its upgrade from Debian 12 to 13 with the relay installed, the ~deb13u1 package from the
# repository (as root; make test-board makes both, and runs this too).
test-piuparts:
	$(call need,pkg.nmea-relay.piuparts)
	tools/piuparts.sh $(BUILD)/deb $(CACHE)/piuparts $(RELEASES)

# The whole suite under AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer.
# The end-to-end tests preload a small library into the relay, ahead of the sanitizer's runtime.
test-asan:
	$(call need,)
	$(CMAKE) -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=Debug -DRELAY_SANITIZE=address,undefined
	cmake --build $(BUILD)-asan -j 2
	ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --test-dir $(BUILD)-asan -j 2 --output-on-failure

test-tsan:
	$(call need,)
	$(CMAKE) -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=Debug -DRELAY_SANITIZE=thread
	cmake --build $(BUILD)-tsan -j 2
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(BUILD)-tsan -j 2 --output-on-failure

# What a pass costs next to the bare sends it makes (Google Benchmark).
bench:
	$(call need,pkg.nmea-relay.bench)
	$(CMAKE) -S . -B $(BUILD)
	cmake --build $(BUILD) --target relay_bench -j 2
	./$(BUILD)/relay_bench --benchmark_color=false --benchmark_min_time=0.5

# The real relay's CPU, memory and threads with 64 clients, from /proc (about two minutes).
footprint: all
	cmake --build $(BUILD) --target relay_footprint -j 2
	./$(BUILD)/relay_footprint $(BUILD)/nmea-relay $(BUILD)/relay_floor

# Whether the real relay stays level with a sender of one datagram a second, 0.3% fast, with 16
# clients, in real time (15 minutes; CADENCE_SECONDS=N for another length).
CADENCE_SECONDS ?= 900
bench-cadence: all
	cmake --build $(BUILD) --target relay_cadence -j 2
	./$(BUILD)/relay_cadence $(BUILD)/nmea-relay $(CADENCE_SECONDS)

# Static analysis of the relay's code and of every shell script, and the formatting of the C++.
SHELL_SCRIPTS = $(shell find . \( -path ./.git -o -path './build*' -o -path './$(BUILD)*' \) -prune -o -type f \
	\( -name '*.sh' -o -path './debian/*.p*inst' -o -path './debian/*.p*rm' -o -path ./debian/tests/common \) -print -o \
	-type f -exec sh -c 'head -n 1 "$$1" | grep -qE "^#!.*[/ ](ba|da)?sh( |$$)"' sh {} \; -print | sort)
lint:
	$(call need,pkg.nmea-relay.lint)
	shellcheck -x $(SHELL_SCRIPTS)
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
	clang-tidy -p $(BUILD) --quiet src/*.cpp src/check/*.cpp
	cppcheck --enable=all --suppress=missingIncludeSystem --std=c++17 --error-exitcode=1 --quiet -I src src/
	clang-format --dry-run --Werror src/*.cpp src/*.h src/check/*.cpp src/check/*.h tests/*.cpp tests/*.h bench/*.cpp

# The source tarball of the committed tree, the same bytes whenever it is made from one commit.
dist:
	mkdir -p $(BUILD)
	git archive --format=tar --prefix=nmea-relay-$(VERSION)/ HEAD | gzip -n -9 >$(BUILD)/nmea-relay-$(VERSION).tar.gz
	@echo "$(BUILD)/nmea-relay-$(VERSION).tar.gz"

# What a distribution does with the tarball: made twice, it must be the same; unpacked, a plain
# CMake build (no warnings as errors, the installed GoogleTest) runs every test, the install's
# among them.
test-dist:
	$(call need,pkg.nmea-relay.dist)
	$(MAKE) --no-print-directory dist
	mv $(BUILD)/nmea-relay-$(VERSION).tar.gz $(BUILD)/first.tar.gz
	$(MAKE) --no-print-directory dist
	cmp $(BUILD)/first.tar.gz $(BUILD)/nmea-relay-$(VERSION).tar.gz && rm $(BUILD)/first.tar.gz
	@echo "make dist: made twice, byte for byte the same"
	rm -rf $(BUILD)-dist && mkdir -p $(BUILD)-dist
	tar -xzf $(BUILD)/nmea-relay-$(VERSION).tar.gz -C $(BUILD)-dist
	cmake -S $(BUILD)-dist/nmea-relay-$(VERSION) -B $(BUILD)-dist/build -DRELAY_GOOGLETEST_SOURCE=
	cmake --build $(BUILD)-dist/build -j 2
	ctest --test-dir $(BUILD)-dist/build -j 2 --output-on-failure

# Debian's own pipeline on unstable, the default jobs of Salsa CI with its options (as root): the
# source package in Debian's form from make dist's tarball; built in clean chroots of unstable,
# amd64 with its tests, i386, -B and -A; unstable's lintian on the .changes, blhc on the build log,
# the as-installed tests in a container booted with systemd, piuparts, reprotest. Each job named
# and timed; into $(BUILD)/pipeline/, the chroots kept in $(CACHE)/unstable/ (HACKING.md).
debian-pipeline: dist
	$(call need,pkg.nmea-relay.pipeline)
	tools/debian_pipeline.sh $(BUILD)/nmea-relay-$(VERSION).tar.gz $(BUILD)/pipeline $(CACHE)/unstable unstable

clean:
	rm -rf $(BUILD) $(BUILD)-armhf $(BUILD)-arm64 $(BUILD)-asan $(BUILD)-tsan $(BUILD)-dist
