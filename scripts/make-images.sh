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

# Mode buttons, 75 x 75, 24-bit Windows bitmaps.
"$IM" -size 75x75 xc:"$BG" \
  -fill '#2e9d4a' -stroke "$INK" -strokewidth 2 -draw 'roundrectangle 12,18 62,42 12,12' \
  -fill white -draw 'circle 50,30 50,40' \
  -stroke none -fill "$INK" -font "$FONT" -pointsize 11 -gravity south -annotate +0+8 'MANUAL' \
  -type TrueColor BMP3:data/iconmanual.bmp

"$IM" -size 75x75 xc:"$BG" \
  -fill none -stroke '#2e9d4a' -strokewidth 7 -draw 'polyline 17,30 31,44 58,14' \
  -stroke none -fill "$INK" -font "$FONT" -pointsize 11 -gravity south -annotate +0+8 'TEST' \
  -type TrueColor BMP3:data/test.bmp

"$IM" -size 75x75 xc:"$BG" \
  -fill white -stroke "$INK" -strokewidth 2 -draw 'rectangle 22,8 53,50' \
  -stroke '#2b6cb0' -strokewidth 3 -draw 'line 27,17 48,17' -draw 'line 27,25 44,25' \
  -draw 'line 27,33 48,33' -draw 'line 27,41 40,41' \
  -stroke none -fill "$INK" -font "$FONT" -pointsize 11 -gravity south -annotate +0+8 'PROG' \
  -type TrueColor BMP3:data/prog.bmp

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

# Logo, 190 x 75.
icon 60 /tmp/quillon-icon-60.png
"$IM" -size 190x75 xc:'#24456b' \
  /tmp/quillon-icon-60.png -geometry +8+8 -composite \
  -fill white -font "$FONT" -pointsize 26 -annotate +74+42 'Quillon' \
  -fill '#b9cde3' -font DejaVu-Sans -pointsize 11 -annotate +76+60 'relay control' \
  -type TrueColor BMP3:data/logo.bmp
rm -f /tmp/quillon-icon-60.png
