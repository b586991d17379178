# A thin front over the CMake presets. Every command installs what it needs first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: deps build run bench faults units fuzz tsan test lab-gateway unit screenshots release package cd format format-check tidy clean

deps:
	@scripts/install-deps

build: deps
	@echo "== configure and build (build/, build/stage/)"
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

# The client in a private namespace with a tunnel to the emulated gateway: a ping through it.
run: build lab-gateway
	@scripts/run

# Our tunnel against OpenVPN and wireguard-go, and the driver against a bare relay, in namespaces
# (needs root): a table on standard output and in build/bench.json.
bench: build
	@scripts/bench

# The lab's fault cases (the service, each daemon and the driver killed under traffic, the link, the
# gateway, loss, a full disk, repeated connects). Those of under a minute run in make test too; the
# long ones (label long) only here.
faults: build lab-gateway
	KORVELL_LAB_NO_SKIPS=1 ctest --preset default -L faults

# The package's units under a real systemd: a Debian 12 root booted with systemd-nspawn in a network
# namespace of its own (needs root; the first run makes the root with debootstrap). Not in CI.
units: build
	@echo "== package (from build/stage/)"
	@deb=$$(scripts/package build/stage build/units) && scripts/units-in-container "$$deb"

# libFuzzer on everything that reads outside bytes, FUZZ_SECONDS (600) a target.
fuzz: deps
	@scripts/fuzz

# The driver and the daemons under ThreadSanitizer through tunnel tests (needs root, as the lab).
tsan: deps lab-gateway
	@scripts/tsan

# Unit and lab tests on the default build but the long fault cases, then the unit tests again under
# ASan and UBSan. A lab case that skips itself (a program, the gateway or a tool missing) fails the run.
test: build format-check lab-gateway
	@echo "== tests"
	KORVELL_LAB_NO_SKIPS=1 ctest --preset default -LE '^long$$'
	@echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

# The emulated gateway's kernel and IKE daemon, unpacked once into a cache (not installed).
lab-gateway: deps
	@echo "== test gateway (first time: downloads its kernel and IKE daemon packages)"
	@bash tests/lab/gateway install

unit: build
	ctest --preset default -L unit

# The optimised build that the package and the CD are made from.
release: deps
	@echo "== configure and build (build/release/, optimised)"
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# The Debian package, from an optimised build: build/korvell-vpn_VERSION_amd64.deb, checked by lintian.
package: release
	@echo "== package"
	@deb=$$(scripts/package build/release/stage build) && echo "$$deb" && \
	  echo "== lintian" && lintian --fail-on error "$$deb"

# The installation CD's tree, build/cd/: autorun.inf, the launcher in start/, the set-up in setup/
# and the package, checked by lintian, in packages/.
cd: release
	@echo "== CD tree"
	@scripts/cd build/release/stage build/cd && \
	  echo "== lintian" && lintian --fail-on error build/cd/packages/*.deb

# Every window of the console and the CD launcher drawn into build/screenshots/NAME.png.
screenshots: build
	cmake --build --preset default --target screenshots launcher_screenshots

format:
	@git ls-files '*.h' '*.cc' | xargs clang-format -i

format-check:
	@echo "== format check"
	@git ls-files '*.h' '*.cc' | xargs -r clang-format --dry-run --Werror

# clang-tidy 14 with .clang-tidy over the sources under src/ of the default build; fails on a finding.
# Results are kept in build/tidy-cache/, so a second run checks only the sources that changed.
tidy: build
	@scripts/tidy

clean:
	rm -rf build
