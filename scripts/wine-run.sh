#!/usr/bin/env bash
# Runs a cross-built Windows program under wine64 (ctest's emulator for the
# Windows build): wine-run.sh program.exe [arguments]. The exit status is
# the program's.
#
# The Wine prefix is QUILLON_WINEPREFIX, or one per user under the temporary
# directory; it is made on first use (about 10 s), under a lock so that
# parallel tests wait for one another instead of each making it. Wine's own
# messages are off unless WINEDEBUG is set.
#
# Wine maps COM1, COM2, ... to the machine's own serial devices
# (/dev/ttyS0, /dev/ttyUSB0, ...) whatever its registry says, and Quillon's
# discovery opens every COM port it finds. A program under test must never
# reach a real port (one may be the machine's console), so it runs in a
# mount namespace of its own where each of those device names is an empty
# temporary file: the name opens, but is no serial port, and nothing reaches
# the device. Without a namespace (no unshare, no right to mount) nothing
# runs. A test maps the COM ports it needs to simulated boards itself.
set -euo pipefail
wine_dir=/usr/lib/wine
export PATH=$wine_dir:$PATH
export WINEPREFIX=${QUILLON_WINEPREFIX:-${TMPDIR:-/tmp}/quillon-wine-$(id -u)}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko download offer: nothing here uses .NET or HTML.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
[ $# -ge 1 ] || { echo "usage: $0 program.exe [arguments]" >&2; exit 2; }

if [ "$1" != --in-namespace ]; then
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --mount --propagation private -- "$0" --in-namespace "$@"
  fi
  exec unshare --map-root-user --mount --propagation private -- "$0" --in-namespace "$@"
fi
shift
mkdir -p "$(dirname "$WINEPREFIX")"
blank=$WINEPREFIX.no-serial-port
: >"$blank"
shopt -s nullglob
for device in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/ttyAMA* /dev/ttymxc* /dev/rfcomm*; do
  mount --bind "$blank" "$device" ||
    { echo "wine-run: cannot hide $device from Wine; not running" >&2; exit 1; }
done
shopt -u nullglob

ready=$WINEPREFIX/.quillon-ready
if [ ! -f "$ready" ]; then
  (
    flock 9
    if [ ! -f "$ready" ]; then
      # A making that was cut short (a killed test) starts over.
      rm -rf "$WINEPREFIX"
      wine64 wineboot -i >/dev/null 2>&1 || { echo "wine-run: wineboot failed for $WINEPREFIX" >&2; exit 1; }
      wineserver -w
      # And no COM ports in the prefix unless a test maps them.
      "$(dirname "$0")/wine-ports.sh"
      touch "$ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine64 "$@"
