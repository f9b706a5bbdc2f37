#!/usr/bin/env bash
# The window on screens scaled to 150 % and 200 % (144 and 192 DPI), under
# Wine on the current X display, in a prefix of its own:
#   hidpi_wine.sh QUILLON_EXE DATA_DIR
# At each scale the logo must be drawn from its own drawing for that scale
# (DATA_DIR/logo_1_5x.bmp, logo_2x.bmp), pixel for pixel at that size, and
# so must the mode bar's pictures that are not framed (prog, test): sharp,
# not a 75-pixel picture stretched or left small.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 QUILLON_EXE DATA_DIR" >&2; exit 2; }
exe=$1 data=$2
[ -n "${DISPLAY:-}" ] || { echo "hidpi_wine: no X display" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
scripts=$here/../../scripts
convert=/usr/bin/convert compare=/usr/bin/compare import=/usr/bin/import
. "$scripts/wine-prefix.sh"
wine_prefix_make quillon-wine-hidpi
pid=
stop() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  wine_prefix_remove ${pid:+"$pid"}
}
trap stop EXIT
shot=$wine_prefix_dir/shot.png
failed=0
fail() { echo "FAIL $*"; failed=1; }
ok() { echo "ok   $*"; }

for scale in "144 _1_5x" "192 _2x"; do
  read -r dpi suffix <<<"$scale"
  "$scripts/wine-run.sh" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null
  # The next program of the prefix reads the setting.
  WINEPREFIX=$QUILLON_WINEPREFIX /usr/lib/wine/wineserver -k 2>/dev/null || true
  WINEPREFIX=$QUILLON_WINEPREFIX /usr/lib/wine/wineserver -w 2>/dev/null || true
  "$scripts/wine-run.sh" "$exe" --simulate &
  pid=$!
  window=
  for _ in $(seq 1 120); do
    window=$(xdotool search --onlyvisible --name 'Quillon \(simulated boards\)' 2>/dev/null | head -1 || true)
    [ -n "$window" ] && break
    kill -0 "$pid" 2>/dev/null || { fail "quillon.exe ended before its window showed ($dpi DPI)"; break; }
    sleep 0.5
  done
  if [ -n "$window" ]; then
    sleep 2
    "$import" -window "$window" "$shot"
    # The logo is the only area of its blue; where it is and how big.
    geometry=$("$convert" "$shot" -fill black +opaque 'rgb(36,69,107)' -fill white -opaque 'rgb(36,69,107)' \
      -trim -format '%wx%h+%X+%Y' info:)
    want=$("$convert" "$data/logo$suffix.bmp" -format '%wx%h' info:)
    if [ "${geometry%%+*}" != "$want" ]; then
      fail "the logo at $dpi DPI is ${geometry%%+*}, not $want"
    else
      "$convert" "$shot" -crop "$geometry" +repage "$wine_prefix_dir/logo.png"
      differ=$("$compare" -metric AE "$wine_prefix_dir/logo.png" "$data/logo$suffix.bmp" null: 2>&1 || true)
      [ "$differ" = 0 ] && ok "the logo at $dpi DPI is logo$suffix.bmp ($want)" ||
        fail "the logo at $dpi DPI differs from logo$suffix.bmp in $differ pixels"
    fi
    # The mode bar: its pictures' background colour, left of the logo.
    bar=$("$convert" "$shot" -fill black +opaque 'rgb(233,238,244)' -fill white -opaque 'rgb(233,238,244)' \
      -trim -format '%wx%h+%X+%Y' info:)
    "$convert" "$shot" -crop "$bar" +repage "$wine_prefix_dir/bar.png"
    for picture in prog test; do
      found=$("$compare" -metric AE -subimage-search "$wine_prefix_dir/bar.png" "$data/$picture$suffix.bmp" null: 2>&1 || true)
      [ "${found%% *}" = 0 ] && ok "the $picture picture at $dpi DPI is $picture$suffix.bmp" ||
        fail "no $picture$suffix.bmp in the mode bar at $dpi DPI ($found; the bar is $bar)"
    done
  fi
  kill "$pid" 2>/dev/null || true
  WINEPREFIX=$QUILLON_WINEPREFIX /usr/lib/wine/wineserver -k 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
done
exit $failed
