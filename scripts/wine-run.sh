#!/usr/bin/env bash
# Runs a cross-built Windows program under wine64 (ctest's emulator for the
# Windows build): wine-run.sh program.exe [arguments]. The exit status is
# the program's.
#
# The Wine prefix is QUILLON_WINEPREFIX, or one per user under the temporary
# directory; it is made on first use (about 10 s), under a lock so that
# parallel tests wait for one another instead of each making it. Wine's own
# messages are off unless WINEDEBUG is set.
set -euo pipefail
wine_dir=/usr/lib/wine
export PATH=$wine_dir:$PATH
export WINEPREFIX=${QUILLON_WINEPREFIX:-${TMPDIR:-/tmp}/quillon-wine-$(id -u)}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko download offer: nothing here uses .NET or HTML.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
[ $# -ge 1 ] || { echo "usage: $0 program.exe [arguments]" >&2; exit 2; }

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wine64 wineboot -i >/dev/null 2>&1
      wineserver -w
      # No COM ports: Wine would map the machine's own serial ports, and
      # device discovery opens every port it lists.
      "$(dirname "$0")/wine-ports.sh"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine64 "$@"
