#!/usr/bin/env bash
# Runs a command where the machine's own serial devices are empty files:
#   scripts/wine-hide-ports.sh COMMAND [ARGUMENTS]
# Wine maps COM1, COM2, ... to the machine's serial devices (/dev/ttyS0,
# /dev/ttyUSB0, ...) whatever its registry says, and Quillon's discovery
# opens every COM port it finds. A program under test must never reach a
# real port (one may be the machine's console), so the command runs in a
# mount namespace of its own where each of those device names is an empty
# temporary file: the name opens, but is no serial port, and nothing reaches
# the device. Everything it starts, a Wine server included, stays there.
# Without a namespace (no unshare, no right to mount) nothing runs.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARGUMENTS]" >&2; exit 2; }
if [ "$1" != --in-namespace ]; then
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --mount --propagation private -- "$0" --in-namespace "$@"
  fi
  exec unshare --map-root-user --mount --propagation private -- "$0" --in-namespace "$@"
fi
shift
blank=$(mktemp "${TMPDIR:-/tmp}/quillon-no-serial-port.XXXXXX")
shopt -s nullglob
for device in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/ttyAMA* /dev/ttymxc* /dev/rfcomm*; do
  mount --bind "$blank" "$device" ||
    { echo "wine-hide-ports: cannot hide $device from Wine; not running" >&2; rm -f "$blank"; exit 1; }
done
shopt -u nullglob
# The mounts hold the file open; its name is not needed.
rm -f "$blank"
exec "$@"
