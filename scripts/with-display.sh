#!/usr/bin/env bash
# Runs a command with an X display: the current one if there is one, else a
# private Xvfb that is stopped afterwards.
# Usage: with-display.sh [--screen WIDTHxHEIGHT] COMMAND...
# --screen always starts a private Xvfb of that size (default 1280x1024).
set -euo pipefail
screen=
if [ "${1:-}" = --screen ]; then
  [[ "${2:-}" =~ ^[0-9]+x[0-9]+$ ]] || { echo "with-display.sh: --screen needs WIDTHxHEIGHT" >&2; exit 2; }
  screen=$2
  shift 2
fi
if [ -z "$screen" ] && [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
  exec "$@"
fi
for n in $(seq 90 130); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { disp=":$n"; break; }
done
[ -n "${disp:-}" ] || { echo "with-display.sh: no free X display number from :90 to :130" >&2; exit 1; }
Xvfb "$disp" -screen 0 "${screen:-1280x1024}x24" -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null || true; wait $xvfb_pid 2>/dev/null || true' EXIT
ready=
for _ in $(seq 1 100); do
  DISPLAY="$disp" xdotool getdisplaygeometry >/dev/null 2>&1 && { ready=1; break; }
  sleep 0.05
done
# Without the display the window's tests would only report themselves skipped.
[ -n "$ready" ] || { echo "with-display.sh: Xvfb did not start on $disp" >&2; exit 1; }
DISPLAY="$disp" "$@"
