#!/usr/bin/env bash
# Sets which COM ports a Wine prefix has: exactly the ones given, each mapped
# to a Unix device (a simulated board's pseudo-terminal), and no others.
#   scripts/wine-ports.sh COM5=/dev/pts/3 [COM6=/dev/pts/4 ...]
# WINEPREFIX names the prefix (made already). Wine otherwise maps the
# machine's serial ports (/dev/ttyS0 ...) to COM1 and up, and discovery,
# which probes every port, would open them. An empty mapping switches a
# number off; Wine then gives the machine's port the next number, up to
# COM256, which no mapping reaches: a directory in the place of COM256's link
# keeps Wine from making one there. The prefix's wineserver is stopped so
# that the next program sees the new map.
set -euo pipefail
export PATH=/usr/lib/wine:$PATH
export WINEDEBUG=${WINEDEBUG:--all}
# No menu builder (see wine-run.sh); kept when the caller set it already.
case ${WINEDLLOVERRIDES:-} in
  *winemenubuilder.exe=d*) ;;
  *) export WINEDLLOVERRIDES="winemenubuilder.exe=d;${WINEDLLOVERRIDES:-mscoree,mshtml=}" ;;
esac
: "${WINEPREFIX:?WINEPREFIX names the prefix}"
declare -A wanted=()
for mapping in "$@"; do
  name=${mapping%%=*} target=${mapping#*=}
  [[ $name =~ ^COM([1-9][0-9]?|1[0-9][0-9]|2[0-4][0-9]|25[0-5])$ ]] || { echo "wine-ports: $name: COM1 to COM255 only" >&2; exit 2; }
  [[ $target != *'"'* && $target != *'\'* ]] || { echo "wine-ports: $target: no quotes or backslashes" >&2; exit 2; }
  wanted[$name]=$target
done
reg=$(mktemp "${TMPDIR:-/tmp}/wine-ports.XXXXXX.reg")
trap 'rm -f "$reg"' EXIT
{
  printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
  for n in $(seq 1 255); do printf '"COM%d"="%s"\r\n' "$n" "${wanted[COM$n]:-}"; done
} >"$reg"
wine64 regedit /S "$(winepath -w "$reg" 2>/dev/null || echo "$reg")"
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
# Links Wine made for an earlier map are not taken back by the next one.
for link in "$WINEPREFIX"/dosdevices/com[0-9]*; do
  if [ -L "$link" ]; then rm -f "$link"; fi
done
mkdir -p "$WINEPREFIX/dosdevices/com256"
