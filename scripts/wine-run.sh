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
# It runs where the machine's own serial devices are empty files
# (wine-hide-ports.sh), as Wine would otherwise hand them out as COM ports.
# A test maps the COM ports it needs to simulated boards itself.
set -euo pipefail
wine_dir=/usr/lib/wine
export PATH=$wine_dir:$PATH
export WINEPREFIX=${QUILLON_WINEPREFIX:-${TMPDIR:-/tmp}/quillon-wine-$(id -u)}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko download offer: nothing here uses .NET or HTML. And never
# Wine's menu builder, whatever else is overridden: it would put Start-menu
# entries and icons of what the tests install into the user's own menus.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;${WINEDLLOVERRIDES:-mscoree,mshtml=}"
[ $# -ge 1 ] || { echo "usage: $0 program.exe [arguments]" >&2; exit 2; }

if [ "$1" != --ports-hidden ]; then
  exec "$(dirname "$0")/wine-hide-ports.sh" "$0" --ports-hidden "$@"
fi
shift
mkdir -p "$(dirname "$WINEPREFIX")"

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
