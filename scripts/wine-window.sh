#!/usr/bin/env bash
# Starts the cross-built window under Wine with --simulate on the current X
# display (scripts/with-display.sh gives one), adds its four simulated
# boards on the Manual page as an operator would, opens the first one's
# Manual page from its row, takes a picture of the screen, and closes it.
#   scripts/wine-window.sh QUILLON_EXE OUT_PNG
# Fails when the window does not appear in 90 s, when the picture lacks a
# row for each board (or has one more), or when it shows no drawing of the
# first board's relays. It runs in a Wine prefix of its own, so that ending it (with the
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
# A double click on the first board's row opens its Manual page: the
# drawing of its relays.
xdotool mousemove --window "$window" 48 230 click --repeat 2 --delay 80 1
sleep 2
"$import" -window "$window" "$out"

# The share of a region's pixels (W H X Y, in the window's pixels) that have
# colour C, or (with C prefixed by !) that do not.
share() {  # c w h x y
  local colour=${1#!} part
  part=$("$convert" "$out" -crop "${2}x${3}+${4}+${5}" +repage -fill 'rgb(1,2,3)' +opaque "$colour" \
    -fill white -opaque "$colour" -fill black -opaque 'rgb(1,2,3)' \
    -colorspace gray -format '%[fx:mean]' info:)
  [ "${1:0:1}" = '!' ] && awk -v p="$part" 'BEGIN { print 1 - p }' || echo "$part"
}
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }
failed=0
# A row per board, 14 pixels apart from y = 230 in the list: text (pixels
# that are not the list's white) in each, none below the last.
for row in 0 1 2 3 4; do
  y=$((224 + 14 * row))
  ink=$(share '!white' 480 12 14 "$y")
  if [ "$row" -lt 4 ]; then
    at_least "$ink" 0.02 || { echo "wine-window: board row $row is empty ($ink)" >&2; failed=1; }
  else
    at_least 0 "$ink" || { echo "wine-window: a row below the four boards ($ink)" >&2; failed=1; }
  fi
done
# The drawing of the ALDER-BOARD's eight relays on the right: black box
# frames on white, and the relays' state texts in red (off) or green (on).
frames=$(share black 470 700 535 120)
states=$(awk -v r="$(share 'rgb(255,0,0)' 470 700 535 120)" -v g="$(share 'rgb(0,255,0)' 470 700 535 120)" 'BEGIN { print r + g }')
at_least "$frames" 0.02 || { echo "wine-window: no relay boxes drawn ($frames of the drawing black)" >&2; failed=1; }
at_least "$states" 0.0001 || { echo "wine-window: no relay states shown ($states)" >&2; failed=1; }
[ "$failed" = 0 ] || exit 1
echo "wine-window: $out (boxes $frames, states $states of the drawing)"
