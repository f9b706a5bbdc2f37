#!/usr/bin/env bash
# Takes docs/screenshots/web-phone.png and web-desktop.png again: the browser
# test of the web page, which runs quillond on simulated boards in headless
# chromium, saves the page at a phone's width (390 x 844) and a desktop's
# (1280 x 800) after its checks. Needs quillond and quillon-sim built, and
# chromium, chromium-driver and python3-selenium.
# Usage: scripts/take-web-screenshots.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
quillond=$build/tools/quillond/quillond
sim=$build/sim/quillon-sim
for program in "$quillond" "$sim"; do
  [ -x "$program" ] || { echo "take-web-screenshots: $program is not built" >&2; exit 1; }
done
out=$root/docs/screenshots
mkdir -p "$out"
/usr/bin/python3 "$root/tests/web/page_test.py" --quillond "$quillond" --sim "$sim" --web "$root/web" \
  --screenshots "$out"
