#!/usr/bin/env bash
# Redraws the window's pictures (mode-bar bitmaps, logo, window and desktop
# icons). Run by hand after changing a picture; the results are committed, so
# building needs no ImageMagick. Needs the real ImageMagick (/usr/bin/convert).
set -euo pipefail
cd "$(dirname "$0")/.."
IM=/usr/bin/convert
FONT=DejaVu-Sans-Bold
BG='#e9eef4'
INK='#1f3550'

# Mode buttons, 75 x 75, 24-bit Windows bitmaps, and the same drawn at 1.5
# and 2 times the size for screens scaled to 150 % and 200 % (name_1_5x.bmp,
# name_2x.bmp; the window picks the one for its screen's scale).
# n SCALE VALUE: VALUE at the scale, halves rounded up (75 at 1.5x is 113,
# the size wx asks for there).
n() { awk -v s="$1" -v v="$2" 'BEGIN { printf "%d", s * v + 0.5 }'; }
mode_pictures() {  # scale, file name suffix
  local s=$1 x=$2 side
  side=$(n "$s" 75)
  "$IM" -size "${side}x${side}" xc:"$BG" \
    -draw "scale $s,$s fill '#2e9d4a' stroke '$INK' stroke-width 2 roundrectangle 12,18 62,42 12,12 fill white circle 50,30 50,40" \
    -stroke none -fill "$INK" -font "$FONT" -pointsize "$(n "$s" 11)" -gravity south -annotate "+0+$(n "$s" 8)" 'MANUAL' \
    -type TrueColor "BMP3:data/iconmanual$x.bmp"

  "$IM" -size "${side}x${side}" xc:"$BG" \
    -draw "scale $s,$s fill none stroke '#2e9d4a' stroke-width 7 polyline 17,30 31,44 58,14" \
    -stroke none -fill "$INK" -font "$FONT" -pointsize "$(n "$s" 11)" -gravity south -annotate "+0+$(n "$s" 8)" 'TEST' \
    -type TrueColor "BMP3:data/test$x.bmp"

  "$IM" -size "${side}x${side}" xc:"$BG" \
    -draw "scale $s,$s fill white stroke '$INK' stroke-width 2 rectangle 22,8 53,50
           stroke '#2b6cb0' stroke-width 3 line 27,17 48,17 line 27,25 44,25 line 27,33 48,33 line 27,41 40,41" \
    -stroke none -fill "$INK" -font "$FONT" -pointsize "$(n "$s" 11)" -gravity south -annotate "+0+$(n "$s" 8)" 'PROG' \
    -type TrueColor "BMP3:data/prog$x.bmp"
}

# The icon: a relay coil, its switched contact and a lit lamp.
icon() { # size out
  local s=$1 out=$2
  "$IM" -size "${s}x${s}" xc:none \
    -draw "scale $(echo "$s/48" | bc -l),$(echo "$s/48" | bc -l) \
           fill '#24456b' roundrectangle 2,2 46,46 8,8 \
           fill none stroke white stroke-width 3 rectangle 9,14 19,34 \
           stroke white stroke-width 3 line 24,34 37,20 \
           fill white stroke none circle 24,34 24,36.5 \
           fill '#45d36a' stroke none circle 37,34 37,39" \
    "$out"
}
icon 48 packaging/icons/quillon.png
icon 32 /tmp/quillon-icon-32.png
"$IM" /tmp/quillon-icon-32.png src/gui/quillon_icon.xpm
rm -f /tmp/quillon-icon-32.png
# wx wants the pixmap as const data.
sed -i -e 's/^static \(const \)\?char \*.*\[\] = {/static const char* const quillon_icon_xpm[] = {/' src/gui/quillon_icon.xpm

# Logo, 190 x 75 (and at 1.5 and 2 times the size, as the mode buttons).
logo() {  # scale, file name suffix
  local s=$1 x=$2
  icon "$(n "$s" 60)" /tmp/quillon-icon-60.png
  "$IM" -size "$(n "$s" 190)x$(n "$s" 75)" xc:'#24456b' \
    /tmp/quillon-icon-60.png -geometry "+$(n "$s" 8)+$(n "$s" 8)" -composite \
    -fill white -font "$FONT" -pointsize "$(n "$s" 26)" -annotate "+$(n "$s" 74)+$(n "$s" 42)" 'Quillon' \
    -fill '#b9cde3' -font DejaVu-Sans -pointsize "$(n "$s" 11)" -annotate "+$(n "$s" 76)+$(n "$s" 60)" 'relay control' \
    -type TrueColor "BMP3:data/logo$x.bmp"
  rm -f /tmp/quillon-icon-60.png
}
for scale in "1 " "1.5 _1_5x" "2 _2x"; do
  # shellcheck disable=SC2086 # scale and suffix
  set -- $scale
  mode_pictures "$1" "${2:-}"
  logo "$1" "${2:-}"
done
