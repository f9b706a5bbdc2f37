# Quick start:  make demo   |   make test   |   make package
BUILD     ?= build
GENERATOR ?= Ninja
CMAKE_ARGS ?=
JOBS      ?= $(shell nproc)

.PHONY: all deps configure build test demo package package-arm64 clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G $(GENERATOR) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@scripts/with-display.sh ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	@scripts/demo.sh $(BUILD)

# Debian packages in build-deb/ (see docs/packaging.md).
package: deps
	@scripts/build-packages.sh

# The same packages cross-built for arm64, in build-deb-arm64/.
package-arm64:
	@scripts/install-deps.sh --arm64-gui
	@scripts/build-packages.sh --arch arm64

clean:
	rm -rf $(BUILD) build-deb build-deb-arm64 build-arm64
