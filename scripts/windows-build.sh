#!/usr/bin/env bash
# Cross-builds Quillon for 64-bit Windows (make windows): the libraries once
# into their cache (scripts/windows-deps.sh), then Quillon, then the zip and
# the NSIS installer in the build directory.
#   scripts/windows-build.sh [--build DIR] [--test] [--werror]
#   --build DIR  the build directory (default build-windows)
#   --test       also build the tests and run them under wine64, with a
#                private Wine prefix and an Xvfb display for the window
#   --werror     warnings are errors
# JOBS (default: the processors) parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-windows
tests=OFF
werror=OFF
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift ;;
    --test) tests=ON ;;
    --werror) werror=ON ;;
    *) echo "usage: $0 [--build DIR] [--test] [--werror]" >&2; exit 2 ;;
  esac
  shift
done
jobs=${JOBS:-$(nproc)}

prefixes=$(JOBS=$jobs scripts/windows-deps.sh)
# RelWithDebInfo as on Linux (-O2; GCC 12 warns falsely about std::string
# copies at -O3); the install strips the debug information.
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_PREFIX_PATH="$prefixes" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLON_BUILD_TESTS=$tests -DQUILLON_WERROR=$werror >/dev/null
cmake --build "$build" -j "$jobs"
cmake --build "$build" --target windows-package

if [ "$tests" = ON ]; then
  # One Wine prefix for the run, made by the first test that needs it and
  # removed (with its wineserver) at the end.
  . scripts/wine-prefix.sh
  wine_prefix_make quillon-wine
  trap wine_prefix_remove EXIT
  # Made before ctest lists the tests, so that no listing waits for it.
  scripts/wine-run.sh cmd /c exit 0
  scripts/with-display.sh ctest --test-dir "$build" --output-on-failure -j "$jobs"
fi
