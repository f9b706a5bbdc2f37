#!/usr/bin/env bash
# Cross-builds Quillon for 64-bit Windows (make windows): the libraries once
# into their cache (scripts/windows-deps.sh), then Quillon, then the zip and
# the NSIS installer in the build directory.
#   scripts/windows-build.sh [--build DIR] [--test] [--werror]
#   --build DIR  the build directory (default build-windows)
#   --test       also build the tests and run them under wine64, with a
#                private Wine prefix and an Xvfb display for the window; the
#                serial test's far side, the Linux quillon-sim, is built first
#                (in DIR/host), and a test that is skipped fails the run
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
host_sim=
if [ "$tests" = ON ]; then
  # The far side of the serial test under Wine: the Linux build's simulated
  # boards on pseudo-terminals. Built here so that a fresh clone runs that
  # test too (only quillon-sim and what it links; ccache keeps it quick).
  cmake -S . -B "$build/host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_BUILD_GUI=OFF \
    -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF -DQUILLON_WERROR=$werror >/dev/null
  cmake --build "$build/host" -j "$jobs" --target quillon-sim
  host_sim=$PWD/$build/host/sim/quillon-sim
  [ -x "$host_sim" ] || { echo "windows-build: the Linux quillon-sim was not built ($host_sim)" >&2; exit 1; }
fi
# RelWithDebInfo as on Linux (-O2; GCC 12 warns falsely about std::string
# copies at -O3); the install strips the debug information. wx-config is
# looked up again each time: a dependency built anew lives in a new prefix.
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -UwxWidgets_CONFIG_EXECUTABLE \
  -DCMAKE_PREFIX_PATH="$prefixes" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLON_BUILD_TESTS=$tests -DQUILLON_WERROR=$werror ${host_sim:+-DQUILLON_HOST_SIM="$host_sim"} >/dev/null
cmake --build "$build" -j "$jobs"
cmake --build "$build" --target windows-package

if [ "$tests" = ON ]; then
  # One Wine prefix for the run, made by the first test that needs it and
  # removed (with its wineserver) at the end.
  . scripts/wine-prefix.sh
  wine_prefix_make quillon-wine
  # Wine's menu builder writes Start-menu entries and icons of what an
  # installer installs into the user's own menus (~/.local/share, ~/.config/
  # menus); every Wine run of the tests has it off (wine-run.sh). The tests
  # run with a home directory of their own, which must stay empty, so that
  # whatever they would leave in the user's home fails the run (and nothing
  # else writing into the real one does).
  home=$(mktemp -d "${TMPDIR:-/tmp}/quillon-windows-home.XXXXXX")
  trap 'rm -rf "$home"; wine_prefix_remove' EXIT
  export HOME=$home
  unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
  # Made before ctest lists the tests, so that no listing waits for it.
  scripts/wine-run.sh cmd /c exit 0
  results=$build/ctest-results.xml
  scripts/with-display.sh ctest --test-dir "$build" --output-on-failure -j "$jobs" --output-junit "$PWD/$results"
  # A skipped test reads as passed in ctest's summary; here every test must
  # run (a disabled one, status "disabled", is left out on purpose and says
  # why where it is disabled).
  skipped=$(sed -n 's/.*<testcase name="\([^"]*\)".*status="notrun".*/\1/p' "$results")
  [ -z "$skipped" ] || { echo "windows-build: skipped, and every test must run here:" $skipped >&2; exit 1; }
  touched=$(cd "$home" && find . -mindepth 1 | head -5)
  [ -z "$touched" ] || { echo "windows-build: the tests wrote into the home directory:" $touched >&2; exit 1; }
fi
