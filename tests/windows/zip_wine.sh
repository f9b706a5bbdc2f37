#!/usr/bin/env bash
# The zip under Wine: unpacked into a fresh folder, its console programs
# must run from there (the runtime linked in, the DLL found beside them):
#   zip_wine.sh ZIP
# Skipped (77) when the zip is not made.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 ZIP" >&2; exit 2; }
zip=$1
[ -f "$zip" ] || { echo "zip_wine: no $zip (the windows-package target makes it)"; exit 77; }
run=$(cd "$(dirname "$0")" && pwd)/../../scripts/wine-run.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-zip-wine.XXXXXX")
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work"
folder=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -1)
failed=0
for program in latchctl quillon-run; do
  said=$("$run" "$folder/$program.exe" --version 2>&1 | tr -d '\r') || { echo "FAIL $program.exe exited with $?: $said"; failed=1; continue; }
  [[ $said == "$program "* ]] && echo "ok   $program.exe: $said" || { echo "FAIL $program.exe said '$said'"; failed=1; }
done
exit $failed
