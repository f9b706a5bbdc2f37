#!/usr/bin/env bash
# Takes the pictures in docs/screenshots/ again: a walk through the window on
# the boards that `quillon --simulate` starts (the window test
# TourOfTheSimulatedBoards), and the window on a 1366 x 768 laptop screen,
# each in a private Xvfb. Needs a build with the tests and ImageMagick.
# Usage: scripts/take-screenshots.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
tests=$build/tests/gui/gui_window_tests
[ -x "$tests" ] || { echo "take-screenshots: $tests is not built" >&2; exit 1; }
out=$root/docs/screenshots
mkdir -p "$out"
cd "$root"
QUILLON_SCREENSHOTS=$out scripts/with-display.sh --screen 1280x1024 \
  "$tests" --gtest_filter=Window.TourOfTheSimulatedBoards
QUILLON_SCREENSHOTS=$out scripts/with-display.sh --screen 1366x768 \
  "$tests" --gtest_filter=Window.SmallScreenFitsTheWorkArea
echo "take-screenshots: pictures in $out"
