#!/usr/bin/env bash
# Takes the pictures in docs/screenshots/ again: a walk through the window on
# the boards that `quillon --simulate` starts (the window test
# TourOfTheSimulatedBoards), the views the window adds (a board gone and back,
# interlocks and limits, ON and OFF on their field), each also in GTK's dark
# theme (the pictures' names end in -dark), and the window on a 1366 x 768
# laptop screen, each in a private Xvfb. Needs a build with the tests and
# ImageMagick.
# Usage: scripts/take-screenshots.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
tests=$build/tests/gui/gui_window_tests
[ -x "$tests" ] || { echo "take-screenshots: $tests is not built" >&2; exit 1; }
out=$root/docs/screenshots
mkdir -p "$out"
cd "$root"
views=Window.TourOfTheSimulatedBoards:Window.OnOffAndTheTestIndicatorAreLegibleOnScreen
views=$views:Programmer.UnpluggedBoardIsMarkedAndReconnectedFromItsManualPage
views=$views:Benches.TheManualPageKeepsInterlocksAndLimits
QUILLON_SCREENSHOTS=$out scripts/with-display.sh --screen 1280x1024 "$tests" --gtest_filter="$views"
QUILLON_SCREENSHOTS=$out GTK_THEME=Adwaita:dark scripts/with-display.sh --screen 1280x1024 \
  "$tests" --gtest_filter="$views"
QUILLON_SCREENSHOTS=$out scripts/with-display.sh --screen 1366x768 \
  "$tests" --gtest_filter=Window.SmallScreenFitsTheWorkArea
echo "take-screenshots: pictures in $out"
