#!/usr/bin/env bash
# Cross-builds the core library, the console tools and their tests for arm64
# and runs the core tests under qemu-user, in build-arm64/. The window is not
# built: its arm64 libraries are ~220 packages and a slow build
# (make package-arm64 builds it).
set -euo pipefail
cd "$(dirname "$0")/.."
sysroot=$(scripts/arm64-sysroot.sh "$PWD/build-arm64/sysroot")
cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DQUILLON_WERROR=ON -DQUILLON_BUILD_GUI=OFF -DQUILLON_BUILD_BENCH=OFF \
  -Dyaml-cpp_DIR="$sysroot/usr/lib/aarch64-linux-gnu/cmake/yaml-cpp" >/dev/null
cmake --build build-arm64 -j "$(nproc)"
file -b build-arm64/tools/quillon-run/quillon-run | grep -q 'ARM aarch64' ||
  { echo "arm64: quillon-run is not an arm64 program" >&2; exit 1; }
# Tests that start another arm64 program cannot run here: without binfmt_misc
# the kernel cannot execute it, and qemu-user hands execve to the kernel. The
# install checks look at the packaging, which is the same on every architecture.
skip='^(install\.|Latchctl\.|HidSimFile\.|Runner\.|SimTool\.|quillon_sim\.links_removed_on_exit|Doctor\.ProgramReadsTheGivenRoot)'
ctest --test-dir build-arm64 --output-on-failure -j "$(nproc)" -L core -E "$skip" "$@"
