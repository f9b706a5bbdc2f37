#!/usr/bin/env bash
# Starts the cross-built window under Wine with --simulate on the current X
# display (scripts/with-display.sh gives one), waits until it shows its
# boards, takes a picture of the screen, and closes it.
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

wine_dir=$(mktemp -d "${TMPDIR:-/tmp}/quillon-wine-window.XXXXXX")
export QUILLON_WINEPREFIX=$wine_dir/prefix
"$here/wine-run.sh" "$exe" --simulate &
pid=$!
stop() {
  kill "$pid" 2>/dev/null || true
  [ ! -d "$QUILLON_WINEPREFIX" ] || WINEPREFIX=$QUILLON_WINEPREFIX /usr/lib/wine/wineserver -k 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$wine_dir"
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
# The boards' list fills in once discovery has looked at the simulated ports.
sleep 4
"$import" -window root "$out"
colours=$("$convert" "$out" -format '%k' info:)
[ "$colours" -gt 16 ] || { echo "wine-window: the picture has $colours colours: blank" >&2; exit 1; }
echo "wine-window: $out ($colours colours)"
