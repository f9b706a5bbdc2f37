#!/usr/bin/env bash
# latchctl.exe and usb_relay_device.dll under Wine, with the library's
# simulated modules (USB_RELAY_SIM names the state file):
#   latchctl_wine.sh LATCHCTL_EXE HAMMER_EXE
# Each command line of the table must give its exit code, print nothing, and
# leave both modules in the state given; two processes switching one module
# at once must lose no update (the state file's lock); the DLL must export
# the C interface and nothing else, and latchctl.exe must load it.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 LATCHCTL_EXE HAMMER_EXE" >&2; exit 2; }
latchctl=$1 hammer=$2
here=$(cd "$(dirname "$0")" && pwd)
run=$here/../../scripts/wine-run.sh
dll=$(dirname "$latchctl")/usb_relay_device.dll
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-latchctl-wine.XXXXXX")
trap 'rm -rf "$work"' EXIT
state=$work/modules.yaml
# The file as the Windows programs name it: Wine's drive Z: is the root.
export USB_RELAY_SIM="Z:${state//\//\\}"
failed=0
fail() { echo "FAIL $*"; failed=1; }

modules() {  # ABCDE's state, QWERT's state
  printf 'modules:\n  - serial: "ABCDE"\n    channels: 2\n    state: [%s]\n  - serial: "QWERT"\n    channels: 8\n    state: [%s]\n' "$1" "$2" >"$state"
}
states() { awk '$1 == "state:" { sub(/^ *state: *\[/, ""); sub(/\] *$/, ""); printf "%s|", $0 }' "$state"; }

a0='1, 0' q0='1, 1, 1, 1, 0, 0, 0, 0'
# exit code | ABCDE after | QWERT after | arguments
cases=(
  "1|$a0|$q0|"
  "1|$a0|$q0|ABCDE open"
  "1|$a0|$q0|ABCDE open 1 1"
  "1|$a0|$q0|NOPE1 open 1"
  "1|$a0|$q0|ABC open 1"
  "1|$a0|$q0|ABCDE Open 1"
  "1|$a0|$q0|ABCDE open 0"
  "1|$a0|$q0|QWERT close 256"
  "1|$a0|$q0|ABCDE open x"
  "0|1, 1|$q0|ABCDE open 2"
  "0|0, 0|$q0|ABCDE close 1"
  "0|$a0|1, 1, 1, 1, 0, 0, 0, 1|QWERT open 8"
  "0|1, 1|$q0|ABCDE open 255"
  "0|$a0|0, 0, 0, 0, 0, 0, 0, 0|QWERT close 255"
  "2|$a0|$q0|ABCDE open 3"
  "2|$a0|$q0|QWERT close 254"
)
for c in "${cases[@]}"; do
  IFS='|' read -r code after_a after_q args <<<"$c"
  modules "$a0" "$q0"
  # shellcheck disable=SC2086 # the arguments are words
  set +e; out=$("$run" "$latchctl" $args 2>&1); got=$?; set -e
  if [ "$got" != "$code" ]; then
    fail "latchctl $args: exit $got, expected $code"
  elif [ -n "$out" ]; then
    fail "latchctl $args printed: $out"
  elif [ "$(states)" != "$after_a|$after_q|" ]; then
    fail "latchctl $args left $(states), expected $after_a|$after_q|"
  else
    echo "ok   latchctl $args: exit $got"
  fi
done

# Two processes at once on one module, each switching its own four channels
# off and on 20 times and leaving them on.
printf 'modules:\n  - serial: "ABCDE"\n    channels: 8\n    state: [0, 0, 0, 0, 0, 0, 0, 0]\n' >"$state"
"$run" "$hammer" ABCDE 1 4 20 & one=$!
"$run" "$hammer" ABCDE 5 8 20 & two=$!
wait "$one" || fail "the first switching process failed"
wait "$two" || fail "the second switching process failed"
[ "$(states)" = "1, 1, 1, 1, 1, 1, 1, 1|" ] && echo "ok   two processes at once lost no update" ||
  fail "two processes at once left $(states)"

exports=$(x86_64-w64-mingw32-objdump -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && NF == 0 { on = 0 } on { print $3 }' | sort | tr '\n' ' ')
wanted="usb_relay_device_close usb_relay_device_close_all_relay_channel usb_relay_device_close_one_relay_channel usb_relay_device_enumerate usb_relay_device_get_status usb_relay_device_open usb_relay_device_open_all_relay_channel usb_relay_device_open_one_relay_channel usb_relay_device_open_with_serial_number usb_relay_device_port_path usb_relay_exit usb_relay_init "
[ "$exports" = "$wanted" ] && echo "ok   the DLL exports the C interface only" || fail "the DLL exports: $exports"
x86_64-w64-mingw32-objdump -p "$latchctl" | grep -q 'DLL Name: usb_relay_device.dll' &&
  echo "ok   latchctl.exe loads usb_relay_device.dll" || fail "latchctl.exe does not load usb_relay_device.dll"
exit $failed
