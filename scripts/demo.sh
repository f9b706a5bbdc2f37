#!/usr/bin/env bash
# Runs the program on simulated boards.
set -euo pipefail
build=${1:-build}
if [ -x "$build/src/gui/quillon" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$build/src/gui/quillon" --simulate
fi
if [ -x "$build/src/gui/quillon" ]; then
  reason="No display for the window"
else
  reason="The window is not built yet"
fi
if [ -x "$build/tools/quillon-run/quillon-run" ]; then
  echo "$reason; running examples/two-boards.yaml on simulated boards instead." >&2
  links=$(mktemp -d)
  "$build/sim/quillon-sim" -b alder-4 -b birch-8 -d "$links" >/dev/null &
  sim=$!
  trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -rf "$links"' EXIT
  for _ in $(seq 50); do [ -e "$links/birch-8" ] && break; sleep 0.1; done
  "$build/tools/quillon-run/quillon-run" examples/two-boards.yaml --trace --all-off \
    --board "A=ALDER-BOARD:$links/alder-4" --board "B=BIRCH-BOARD:$links/birch-8:8"
  exit $?
fi
echo "$reason; showing the serial boards on the simulator instead." >&2
exec "$build/sim/quillon-sim" --demo
