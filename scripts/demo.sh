#!/usr/bin/env bash
# Runs the program on simulated boards.
set -euo pipefail
build=${1:-build}
if [ -x "$build/src/gui/quillon" ]; then
  exec "$build/src/gui/quillon" --simulate
fi
echo "The window is not built yet; showing the serial boards on the simulator instead." >&2
exec "$build/sim/quillon-sim" --demo
