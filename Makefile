# Quick start:  make demo   |   make test   |   make package
BUILD     ?= build
GENERATOR ?= Ninja
CMAKE_ARGS ?=
JOBS      ?= $(shell nproc)

.PHONY: all deps deps-run deps-package configure configure-run build build-run test bench demo package package-arm64 windows windows-test clean

all: build

# What builds and runs the programs; `deps` adds the test toolchain.
deps-run:
	@scripts/install-deps.sh run

deps:
	@scripts/install-deps.sh test

# What building the packages needs: debian/control's Build-Depends.
deps-package:
	@scripts/install-deps.sh package

# The demo builds without the tests and benchmarks, which need the test
# toolchain; `make test` turns them back on in the same build directory.
configure-run: deps-run
	@cmake -S . -B $(BUILD) -G $(GENERATOR) -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF $(CMAKE_ARGS) >/dev/null

configure: deps
	@cmake -S . -B $(BUILD) -G $(GENERATOR) -DQUILLON_BUILD_TESTS=ON -DQUILLON_BUILD_BENCH=ON $(CMAKE_ARGS) >/dev/null

build-run: configure-run
	@cmake --build $(BUILD) -j $(JOBS)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@scripts/with-display.sh ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Every benchmark in turn, then one table of their figures (bench/README.md).
bench: build
	@scripts/with-display.sh bench/run-all.sh $(BUILD)

demo: build-run
	@scripts/demo.sh $(BUILD)

# Debian packages in build-deb/ (see docs/packaging.md).
package: deps-package
	@scripts/build-packages.sh

# The same packages cross-built for arm64, in build-deb-arm64/.
package-arm64:
	@scripts/install-deps.sh --arm64-gui
	@scripts/build-packages.sh --arch arm64

# Cross-built for 64-bit Windows in build-windows/: the zip and the installer
# (see docs/windows.md); windows-test also runs the tests under Wine.
windows:
	@scripts/install-deps.sh windows
	@JOBS=$(JOBS) scripts/windows-build.sh

windows-test:
	@scripts/install-deps.sh windows
	@JOBS=$(JOBS) scripts/windows-build.sh --test --werror

clean:
	rm -rf $(BUILD) build-deb build-deb-arm64 build-arm64 build-windows
