#!/usr/bin/env bash
# The serial port on the Windows communications functions, under Wine,
# against simulated boards on this machine's pseudo-terminals:
#   serial_wine.sh QUILLON_SIM SERIAL_DRIVER_EXE QUILLON_RUN_EXE
# QUILLON_SIM is the Linux build's quillon-sim (the far side); without one
# the test is skipped (77). Wine maps COM5 to COM12 to the boards' terminals
# in a prefix of this test's own. The driver runs quillon-sim --demo's
# session through each COM port: the bytes each board receives must be the
# ones the Linux build sends, and no pause before a frame may be shorter than
# on Linux (less the simulator's reading lag). Then the port checks (names,
# refusals, speeds, timeouts, the device map), discovery through
# quillon-run.exe --list, the device manager's names of a port (an entry the
# test puts in Wine's registry for COM12's "adapter") in --list and --list
# --json, a bench board named by that adapter found on COM12 and again after
# it comes back as COM13, and boards that vanish.
set -euo pipefail
# Everything below, the Wine server it starts included, runs where the
# machine's own serial devices are empty files: the COM ports Wine would
# make of them are no way to a real port.
if [ "${1:-}" != --ports-hidden ]; then
  exec "$(cd "$(dirname "$0")" && pwd)/../../scripts/wine-hide-ports.sh" "$0" --ports-hidden "$@"
fi
shift
[ $# -eq 3 ] || { echo "usage: $0 QUILLON_SIM SERIAL_DRIVER_EXE QUILLON_RUN_EXE" >&2; exit 2; }
sim=$1 driver=$2 runner=$3
here=$(cd "$(dirname "$0")" && pwd)
scripts=$here/../../scripts
[ -x "$sim" ] || { echo "serial_wine: no Linux quillon-sim at $sim (build the Linux tree first)"; exit 77; }
# Wine's menu builder off, as in every Wine run of the tests (wine-run.sh).
export PATH=/usr/lib/wine:$PATH WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="winemenubuilder.exe=d;${WINEDLLOVERRIDES:-mscoree,mshtml=}"

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-serial-wine.XXXXXX")
export WINEPREFIX=$work/prefix
simpid=
cleanup() {
  [ -z "$simpid" ] || kill "$simpid" 2>/dev/null || true
  [ -z "$simpid" ] || wait "$simpid" 2>/dev/null || true
  [ ! -d "$WINEPREFIX" ] || wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The far side: the boards of the session, a silent one for the port checks
# (a DOGWOOD-BOARD says nothing unasked), an ALDER-BOARD that vanishes after
# five bytes and a DOGWOOD-BOARD after two, and an ALDER-BOARD for runs of
# quillon-run.exe, and a BIRCH-BOARD behind a USB adapter that the device
# manager knows, which comes back on another COM number.
mkdir -m 700 "$work/links"
"$sim" -d "$work/links" --trace -b alder-8 -b birch-4 -b dogwood-16 -b dogwood-16 -b alder-8,unplug-after=5 \
  -b dogwood-16,unplug-after=2 -b alder-4 -b birch-8 >"$work/trace" 2>"$work/sim.err" &
simpid=$!
for _ in $(seq 1 100); do
  grep -q '^Boards are running' "$work/trace" && break
  kill -0 "$simpid" 2>/dev/null || { cat "$work/sim.err"; exit 1; }
  sleep 0.1
done
terminal() { awk -v link="$work/links/$1" '$1 == link && $2 == "->" { print $3 }' "$work/trace"; }
declare -A com=([alder-8]=COM5 [birch-4]=COM6 [dogwood-16]=COM7 [dogwood-16-2]=COM8 [alder-8-2]=COM9 [dogwood-16-3]=COM10 [alder-4]=COM11 [birch-8]=COM12)
maps=()
for board in "${!com[@]}"; do
  pts=$(terminal "$board")
  [ -n "$pts" ] || { echo "serial_wine: quillon-sim did not publish $board"; cat "$work/trace"; exit 1; }
  maps+=("${com[$board]}=$pts")
done

# The device manager's entry of COM12's adapter, as Windows makes one for an
# FTDI cable with the serial number A50285BI (the ports class, its friendly
# name, hardware ids, location path and port name; no USB device is there).
adapter='HKLM\System\CurrentControlSet\Enum\USB\VID_0403&PID_6001\A50285BI'
location='PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)'
adapter_on() {  # COM name
  wine64 reg add "$adapter" /v ClassGUID /t REG_SZ /d '{4D36E978-E325-11CE-BFC1-08002BE10318}' /f >/dev/null
  wine64 reg add "$adapter" /v Class /t REG_SZ /d Ports /f >/dev/null
  wine64 reg add "$adapter" /v FriendlyName /t REG_SZ /d "USB Serial Port ($1)" /f >/dev/null
  wine64 reg add "$adapter" /v HardwareID /t REG_MULTI_SZ /d 'USB\VID_0403&PID_6001&REV_0600\0USB\VID_0403&PID_6001' /f >/dev/null
  # The location paths as the unified device property (a string list),
  # where Wine's SetupAPI keeps it; reg knows no such type, regedit does.
  { printf 'Windows Registry Editor Version 5.00\r\n\r\n[%s\\Properties\\{a45c254e-df1c-4efd-8020-67d146a850e0}\\0025]\r\n' \
      "${adapter/HKLM/HKEY_LOCAL_MACHINE}"
    printf '@=hex(ffff2012):%s\r\n' "$(printf '%s\0\0' "$location" | iconv -t UTF-16LE | od -An -tx1 -v | tr -s ' \n' ',' | sed 's/^,//; s/,$//')"
  } >"$work/location.reg"
  wine64 regedit /S "Z:${work//\//\\}\\location.reg"
  wine64 reg add "$adapter\Device Parameters" /v PortName /t REG_SZ /d "$1" /f >/dev/null
}
wine64 wineboot -i >/dev/null 2>&1
wineserver -w >/dev/null 2>&1
adapter_on COM12
"$scripts/wine-ports.sh" "${maps[@]}"
# One server for the programs below, started here so that what it prints
# when it is ended does not land in the test's output.
wineserver -p >/dev/null 2>&1

# What the Linux build sends in the same session, board by board.
"$sim" --demo -b alder-8 -b birch-4 -b dogwood-16 >"$work/linux"

failed=0
session() {  # board type relays
  local board=$1 type=$2 relays=$3
  echo "== $board through ${com[$board]}"
  if ! wine64 "$driver" demo "${com[$board]}" "$type" "$relays"; then failed=1; fi
  # Frames on Linux: the demo prints one line per arrival time, bytes after
  # the time. Through Wine: the trace prints one byte a line; bytes less than
  # 2 ms apart are one frame.
  awk -v board="$board" -v linux="$work/linux" '
    function floorOf(ms) { return ms - (ms * 0.1 > 5 ? ms * 0.1 : 5) }
    BEGIN {
      while ((getline line < linux) > 0) {
        if (line ~ /^[a-z]+-[0-9]+ on /) { split(line, w, " "); inside = (w[1] == board); continue }
        if (inside && line ~ /^ +[0-9.]+ ms  [0-9A-F][0-9A-F]/) {
          n = split(line, w, " "); lt[++lf] = w[1]; lb[lf] = ""
          for (i = 3; i <= n; i++) lb[lf] = lb[lf] (i > 3 ? " " : "") w[i]
        }
      }
    }
    $2 == "ms" && $3 == board {
      if (wf == 0 || $1 - last >= 2) { wt[++wf] = $1; wb[wf] = $4 } else { wb[wf] = wb[wf] " " $4 }
      last = $1
    }
    END {
      bad = 0
      if (wf != lf) { printf "FAIL %s: %d frames through Wine, %d on Linux\n", board, wf, lf; bad = 1 }
      for (k = 1; k <= lf && k <= wf; k++) {
        if (wb[k] != lb[k]) { printf "FAIL %s frame %d: %s, on Linux %s\n", board, k, wb[k], lb[k]; bad = 1 }
        if (k == 1) continue
        gw = wt[k] - wt[k - 1]; gl = lt[k] - lt[k - 1]
        # A frame read late shortens the gap after it by as much: the two
        # gaps together still hold both pauses.
        good = gw >= floorOf(gl) || (k > 2 && wt[k] - wt[k - 2] >= floorOf(lt[k] - lt[k - 2]))
        printf "%s %s frame %d: %s after %.1f ms (Linux %.1f ms)\n", (good ? "ok  " : "FAIL"), board, k, wb[k], gw, gl
        if (!good) bad = 1
      }
      exit bad
    }' "$work/trace" || failed=1
}
session alder-8 alder 8
session birch-4 birch 4
session dogwood-16 dogwood 16

echo "== port checks on ${com[dogwood-16-2]}"
# A previous program left the terminal with hardware and software flow
# control on: opening the port must clear both, as on Linux, or writes
# would wait for a CTS no board raises.
silent=$(terminal dogwood-16-2)
stty -F "$silent" crtscts ixon ixoff
# Wine makes a port for every number up to COM256, mapped or not: COM300
# is none.
wine64 "$driver" port "${com[dogwood-16-2]}" COM300 || failed=1
flow=$(stty -F "$silent" -a | tr ' ' '\n' | grep -E '^-?(crtscts|ixon|ixoff)$' | sort | tr '\n' ' ')
[ "$flow" = "-crtscts -ixoff -ixon " ] && echo "ok   opening the port turned flow control off" ||
  { echo "FAIL flow control after the port was opened: $flow"; failed=1; }
echo "== discovery: quillon-run.exe --list"
# Windows programs end their lines with CR LF.
wine64 "$runner" --list | tr -d '\r' >"$work/list" || failed=1
for port in COM5 COM6 COM7 COM8; do
  grep -qxF "\\\\.\\$port  (serial device)" "$work/list" && echo "ok   $port is listed as \\\\.\\$port" ||
    { echo "FAIL $port is not listed:"; cat "$work/list"; failed=1; }
done
echo "== a started ALDER-BOARD is not queried by a later run (${com[alder-4]})"
# The record of started boards is in the prefix's own LOCALAPPDATA. The
# first run queries the board (0x50); a later one must not, or the board
# would take the query as a relay state.
for relay in 1 2; do
  printf 'config:\n  - board: A\n    relaynumber: 4\n    timebase: ms\n    loop: false\nprogram:\n  - board: A\n    instructions:\n      - {inst: k%d, state: 1}\n' \
    "$relay" >"$work/k$relay.yaml"
  wine64 "$runner" "Z:${work//\//\\}\\k$relay.yaml" --board "A=alder:${com[alder-4]}" >/dev/null 2>"$work/run.err" ||
    { echo "FAIL quillon-run.exe run $relay:"; cat "$work/run.err"; failed=1; }
done
queries=$(awk '$2 == "ms" && $3 == "alder-4" && $4 == "50"' "$work/trace" | wc -l)
[ "$queries" -eq 1 ] && echo "ok   the board was queried once in two runs" ||
  { echo "FAIL the board was queried $queries times in two runs"; failed=1; }
# The record keeps the state each run wrote (a COM port is keyed by its
# name): the second run's write holds K1 as well as K2 (an ALDER-4's
# register is active-low: bits 0 and 1 clear).
last=$(awk '$2 == "ms" && $3 == "alder-4" { byte = $4 } END { print byte }' "$work/trace")
[ -n "$last" ] && (( (0x$last & 3) == 0 )) && echo "ok   the second run kept the first run's K1 on (last byte $last)" ||
  { echo "FAIL the second run's last byte is $last: the first run's K1 was not kept"; failed=1; }
echo "== the device manager's names of a port"
wine64 "$runner" --list | tr -d '\r' >"$work/list" || failed=1
wine64 "$runner" --list --json | tr -d '\r' >"$work/list.json" || failed=1
for line in '\\.\COM12  (serial device)' '    name      USB Serial Port (COM12)' '    usb-id    0403:6001' \
            '    serial    A50285BI' '    location  PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)' \
            '    hardware  USB\VID_0403&PID_6001&REV_0600' '    bench     USB\VID_0403&PID_6001\A50285BI'; do
  grep -qxF "$line" "$work/list" && echo "ok   --list: $line" || { echo "FAIL --list lacks '$line':"; cat "$work/list"; failed=1; }
done
python3 - "$work/list.json" <<'PY' || failed=1
import json, sys
ports = {d["name"]: d for d in json.load(open(sys.argv[1]))}
got = (ports.get("\\\\.\\COM12") or {}).get("device_manager") or {}
want = {"friendly_name": "USB Serial Port (COM12)", "usb_vendor_id": "0403", "usb_product_id": "6001",
        "usb_serial": "A50285BI", "location_path": "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)",
        "hardware_ids": ["USB\\VID_0403&PID_6001&REV_0600", "USB\\VID_0403&PID_6001"],
        "bench_device": "USB\\VID_0403&PID_6001\\A50285BI"}
bad = {k: got.get(k) for k in want if got.get(k) != want[k]}
print("FAIL --list --json, COM12: %s" % bad if bad else "ok   --list --json names COM12's adapter")
others = [n for n, d in ports.items() if n != "\\\\.\\COM12" and d.get("device_manager") is not None]
if others: print("FAIL --list --json: device manager entries for %s" % others)
sys.exit(1 if bad or others else 0)
PY
echo "== a bench board named by its adapter, on COM12 and after a replug on COM13"
printf "boards:\n  - name: lights\n    type: birch\n    device: '%s'\n    relays: 8\n" 'USB\VID_0403&PID_6001\A50285BI' >"$work/bench.yaml"
printf 'config:\n  - board: lights\n    relaynumber: 8\n    timebase: ms\n    loop: false\nprogram:\n  - board: lights\n    instructions:\n      - {inst: k3, state: 1}\n' >"$work/lights.yaml"
bench_run() {  # what the port is now, and how the board is named (default: the bench)
  local before after
  local naming=(--bench "Z:${work//\//\\}\\bench.yaml")
  [ $# -lt 2 ] || naming=(--board "lights=birch:$2:8")
  before=$(awk '$2 == "ms" && $3 == "birch-8"' "$work/trace" | wc -l)
  if ! wine64 "$runner" "Z:${work//\//\\}\\lights.yaml" "${naming[@]}" >/dev/null 2>"$work/run.err"; then
    echo "FAIL the run on $1 (${naming[*]}):"; cat "$work/run.err"; failed=1; return
  fi
  # The trace is written as the bytes come.
  for _ in $(seq 1 50); do
    after=$(awk '$2 == "ms" && $3 == "birch-8"' "$work/trace" | wc -l)
    [ "$after" -gt "$before" ] && break
    sleep 0.1
  done
  [ "$after" -gt "$before" ] && echo "ok   the board on $1 (${naming[*]}) was switched" ||
    { echo "FAIL the board on $1 (${naming[*]}) received nothing"; failed=1; }
}
bench_run COM12
# The adapter comes back as COM13: Wine's map and the device manager's entry
# say so, and COM12 is no port any more.
replugged=()
for m in "${maps[@]}"; do [ "${m%%=*}" = COM12 ] && replugged+=("COM13=${m#*=}") || replugged+=("$m"); done
adapter_on COM13
"$scripts/wine-ports.sh" "${replugged[@]}"
wineserver -p >/dev/null 2>&1
bench_run COM13
# --board takes the same names: the socket's location path here.
bench_run COM13 "$location"
set +e
wine64 "$runner" "Z:${work//\//\\}\\lights.yaml" --board 'lights=birch:USB\VID_1A86&PID_7523\5&1&0&9:8' >/dev/null 2>"$work/run.err"
code=$?
set -e
grep -qF 'no serial port is USB\VID_1A86&PID_7523\5&1&0&9 (found: ' "$work/run.err" && [ "$code" = 2 ] &&
  echo "ok   an adapter that is not there is refused, naming what is" ||
  { echo "FAIL an adapter that is not there: exit $code"; cat "$work/run.err"; failed=1; }
echo "== a board that vanishes on ${com[alder-8-2]}"
wine64 "$driver" vanish "${com[alder-8-2]}" || failed=1
echo "== the port of a board that vanishes on ${com[dogwood-16-3]}"
wine64 "$driver" gone "${com[dogwood-16-3]}" || failed=1
exit $failed
