# Quick start:  make demo   |   make test
BUILD     ?= build
GENERATOR ?= Ninja
CMAKE_ARGS ?=
JOBS      ?= $(shell nproc)

.PHONY: all deps deps-run configure configure-run build build-run test demo clean

all: build

# What builds and runs the programs; `deps` adds the test toolchain.
deps-run:
	@scripts/install-deps.sh run

deps:
	@scripts/install-deps.sh test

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

demo: build-run
	@scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)
