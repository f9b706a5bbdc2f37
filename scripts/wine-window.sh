#!/usr/bin/env bash
# Starts the cross-built window under Wine with --simulate on the current X
# display (scripts/with-display.sh gives one), adds its four simulated
# boards on the Manual page as an operator would, takes a picture of the
# screen, and closes it.
#   scripts/wine-window.sh QUILLON_EXE OUT_PNG
# Fails when the window does not appear in 90 s, or when the picture is
# blank. It runs in a Wine prefix of its own, so that ending it (with the
# prefix's wineserver) cannot end another test's programs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 2 ] || { echo "usage: $0 QUILLON_EXE OUT_PNG" >&2; exit 2; }
exe=$1 out=$2
[ -n "${DISPLAY:-}" ] || { echo "wine-window: no X display" >&2; exit 1; }
# The real ImageMagick (this machine's /usr/local/bin/convert is not).
import=/usr/bin/import
convert=/usr/bin/convert

. "$here/wine-prefix.sh"
wine_prefix_make quillon-wine-window
"$here/wine-run.sh" "$exe" --simulate &
pid=$!
stop() {
  kill "$pid" 2>/dev/null || true
  wine_prefix_remove "$pid"
}
trap stop EXIT

# The title says the boards are simulated once they have started; the
# first start of a Wine prefix takes its 10 s on top.
window=
for _ in $(seq 1 180); do
  window=$(xdotool search --onlyvisible --name 'Quillon \(simulated boards\)' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "wine-window: quillon.exe ended before its window showed" >&2; exit 1; }
  sleep 0.5
done
[ -n "$window" ] || { echo "wine-window: no window titled 'Quillon (simulated boards)' in 90 s" >&2; exit 1; }
# Clicks at a point of the window, in its own pixels, and gives Wine time
# to act on it (there is no window manager: the window does not move).
click() {
  xdotool mousemove --window "$window" "$1" "$2" click 1
  sleep "${3:-0.7}"
}
sleep 3
# Where the Manual page's controls are in the window at its first size,
# with Wine's own fonts: the three drop-down arrows (type, device, relay
# count) and Add; each list's rows are 13 pixels apart.
arrow_x=508 type_y=127 device_y=149 relays_y=171
list_x=360
add() {  # type row, device row, relay count row
  click $arrow_x $type_y; click $list_x "$1"
  click $arrow_x $device_y; click $list_x "$2"
  click $arrow_x $relays_y; click $list_x "$3"
  click 48 153 1.5
}
# ALDER-BOARD, CEDAR-BOARD, BIRCH-BOARD, DOGWOOD-BOARD; sim:alder-8,
# sim:birch-8, sim:dogwood-16, QSIM2_0, QSIM8_1; 1, 2, 4, 8, 16 relays.
add 144 167 229
add 170 180 229
add 183 193 242
add 157 219 229
"$import" -window "$window" "$out"
colours=$("$convert" "$out" -format '%k' info:)
[ "$colours" -gt 16 ] || { echo "wine-window: the picture has $colours colours: blank" >&2; exit 1; }
echo "wine-window: $out ($colours colours)"
