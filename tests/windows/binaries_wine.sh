#!/usr/bin/env bash
# What the shipped binaries say of themselves, under Wine:
#   binaries_wine.sh ZIP SETUP_EXE VERSION VENDOR VERSIONINFO_EXE PLACES
# Every program and DLL in the zip, and the installer, carries a version
# resource with the product's name, version and maker (read as Windows' file
# properties read it); the programs' --version says the same version; the
# help texts speak of COM ports, %LOCALAPPDATA%, Ctrl+C and ^ continuations
# rather than of /dev, ~/.config, signals and \ continuations; and no binary
# names a path of the machine that built it: PLACES, separated by '|' (the
# source and build trees, the dependency prefixes, the home directory,
# /usr/...). Skipped (77) when the zip is not made.
set -euo pipefail
[ $# -eq 6 ] || { echo "usage: $0 ZIP SETUP_EXE VERSION VENDOR VERSIONINFO_EXE PLACES" >&2; exit 2; }
zip=$1 setup=$2 version=$3 vendor=$4 versioninfo=$5
IFS='|' read -r -a places <<<"$6"
[ -f "$zip" ] && [ -f "$setup" ] || { echo "binaries_wine: no $zip or $setup (the windows-package target makes them)"; exit 77; }
run=$(cd "$(dirname "$0")" && pwd)/../../scripts/wine-run.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-binaries-wine.XXXXXX")
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work"
folder=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -1)
failed=0
fail() { echo "FAIL $*"; failed=1; }
ok() { echo "ok   $*"; }
winpath() { echo "Z:${1//\//\\}"; }

mapfile -t binaries < <(cd "$folder" && ls -- *.exe *.dll)
[ "${#binaries[@]}" -ge 4 ] || fail "only ${binaries[*]} in the zip"
names=() paths=()
for b in "${binaries[@]}"; do names+=("$b"); paths+=("$(winpath "$folder/$b")"); done
names+=("$(basename "$setup")"); paths+=("$(winpath "$(cd "$(dirname "$setup")" && pwd)/$(basename "$setup")")")
mapfile -t infos < <("$run" "$versioninfo" "${paths[@]}" | tr -d '\r')
for i in "${!names[@]}"; do
  IFS='|' read -r product pversion fversion company description fixed <<<"${infos[$i]:-none}"
  if [ "$product|$pversion|$fversion|$company|$fixed" = "Quillon|$version|$version|$vendor|$version.0" ] &&
     [ -n "$description" ] && [ "$description" != - ]; then
    ok "${names[$i]}: $product $pversion, $description, $company"
  else
    fail "${names[$i]}: version resource '${infos[$i]:-none}'"
  fi
done

for program in quillon latchctl quillon-run; do
  said=$("$run" "$folder/$program.exe" --version 2>&1 | tr -d '\r') || true
  [ "$said" = "$program $version" ] && ok "$program.exe --version: $said" || fail "$program.exe --version said '$said'"
done

help=$("$run" "$folder/quillon-run.exe" --help 2>&1 | tr -d '\r') || true
for word in 'COM3' '%LOCALAPPDATA%\quillon\bench.yaml' 'Ctrl+C' ' ^'; do
  [[ $help == *"$word"* ]] && ok "quillon-run.exe --help says $word" || fail "quillon-run.exe --help lacks '$word'"
done
for word in '/dev/' '~/.config' 'SIGINT' 'SIGTERM' 'SIGHUP' ' \'; do
  [[ $help != *"$word"* ]] && ok "quillon-run.exe --help has no $word" || fail "quillon-run.exe --help says '$word'"
done
help=$("$run" "$folder/quillon.exe" --help 2>&1 | tr -d '\r') || true
[[ $help == *"README.md beside quillon.exe"* && $help != *"quillon(1)"* ]] && ok "quillon.exe --help points at the README" ||
  fail "quillon.exe --help said: $help"

patterns=()
for place in "${places[@]}"; do [ -z "$place" ] || patterns+=(-e "$place"); done
for b in "${binaries[@]}"; do
  found=$( (strings -a "$folder/$b"; strings -a -el "$folder/$b") | grep -F "${patterns[@]}" | sort -u | head -3 || true)
  [ -z "$found" ] && ok "$b names no path of the build machine" || fail "$b names: $found"
done
exit $failed
