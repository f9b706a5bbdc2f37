#!/usr/bin/env bash
# The NSIS installer under Wine, in a prefix of its own:
#   installer_wine.sh SETUP_EXE VERSION
# Installed silently for every user (/AllUsers: Program Files\Quillon, the
# machine's Start menu, HKLM) and for the one who runs it (/CurrentUser:
# their Programs folder, their Start menu, HKCU), each must give the
# programs, the DLL, the SDK files, a Start menu entry and an uninstall entry
# with the version and the installed size, and latchctl.exe must run from
# there. The silent uninstall the entry names (QuietUninstallString) must
# take all of that away again and leave a file of the operator's own in the
# folder, with the folder. Wine's menu builder stays off (wine-run.sh): the
# home directory, a fresh one for the test, must be as empty afterwards as
# before, with no Start-menu entry or icon of the installer's in it. Skipped
# (77) when the installer is not made.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 SETUP_EXE VERSION" >&2; exit 2; }
setup=$1 version=$2
[ -f "$setup" ] || { echo "installer_wine: no $setup (the windows-package target makes it)"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
run=$here/../../scripts/wine-run.sh
. "$here/../../scripts/wine-prefix.sh"
wine_prefix_make quillon-installer-wine
trap wine_prefix_remove EXIT
# Where Wine's menu builder would write (~/.local/share/applications, icons,
# desktop-directories, ~/.config/menus).
export HOME=$wine_prefix_dir/home
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
mkdir "$HOME"
settle() { WINEPREFIX=$QUILLON_WINEPREFIX /usr/lib/wine/wineserver -w; }
failed=0
fail() { echo "FAIL $*"; failed=1; }
ok() { echo "ok   $*"; }
installed=(quillon.exe latchctl.exe quillon-run.exe usb_relay_device.dll Uninstall.exe README.md
           LICENSE.txt THIRD-PARTY.txt bench-file.md examples/two-boards.yaml sdk/include/usb_relay_device.h
           sdk/lib/usb_relay_device.lib sdk/usb-relay-sim-state.md)
key='Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillon'
value() {  # root, name: the uninstall entry's value, as reg prints it
  "$run" reg query "$1\\$key" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}

# mode | switch | folder (under drive_c, a glob) | Start menu folder | registry root
modes=(
  "all|/AllUsers|Program Files/Quillon|ProgramData/Microsoft/Windows/Start Menu/Programs/Quillon|HKLM"
  "one user|/CurrentUser|users/*/AppData/Local/Programs/Quillon|users/*/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quillon|HKCU"
)
for m in "${modes[@]}"; do
  IFS='|' read -r mode switch folder menu root <<<"$m"
  echo "== installed for $mode ($switch)"
  "$run" "$setup" /S "$switch" || fail "the installer exited with $?"
  settle
  # The globs are meant, the blanks in the names not (Program Files).
  # shellcheck disable=SC2086
  dir=$(IFS=$'\n'; ls -d "$QUILLON_WINEPREFIX"/drive_c/$folder 2>/dev/null | head -1 || true)
  # shellcheck disable=SC2086
  menudir=$(IFS=$'\n'; ls -d "$QUILLON_WINEPREFIX"/drive_c/$menu 2>/dev/null | head -1 || true)
  [ -n "$dir" ] && ok "installed into ${dir#"$QUILLON_WINEPREFIX"/}" || { fail "nothing installed in $folder"; continue; }
  for f in "${installed[@]}"; do
    [ -f "$dir/$f" ] && ok "installed $f" || fail "not installed: $f"
  done
  [ -n "$menudir" ] && [ -f "$menudir/Quillon.lnk" ] && ok "Start menu entry" || fail "no Start menu entry in $menu"
  [ "$(value "$root" DisplayVersion)" = "$version" ] && ok "uninstall entry in $root, version $version" ||
    fail "no uninstall entry with version $version in $root"
  size=$(( $(value "$root" EstimatedSize) )) on_disk=$(du -sk "$dir" | cut -f1)
  [ "$size" -gt $(( on_disk * 8 / 10 )) ] && [ "$size" -lt $(( on_disk * 12 / 10 )) ] &&
    ok "EstimatedSize $size KiB ($on_disk KiB on disk)" || fail "EstimatedSize $size KiB, $on_disk KiB on disk"
  [ "$root" = HKLM ] || ! "$run" reg query "HKLM\\$key" >/dev/null 2>&1 || fail "an entry in HKLM for one user's install"
  windir=$(value "$root" InstallLocation)
  said=$("$run" "$windir\\latchctl.exe" --version | tr -d '\r') || fail "latchctl.exe --version exited with $?"
  [ "$said" = "latchctl $version" ] && ok "latchctl.exe runs from the folder ($said)" || fail "latchctl.exe --version said '$said'"

  echo 'my own bench' >"$dir/my-bench.yaml"
  quiet=$(value "$root" QuietUninstallString)
  uninstaller=${quiet#\"} uninstaller=${uninstaller%%\"*} arguments=${quiet##*\"}
  # shellcheck disable=SC2086 # the switches are words
  "$run" "$uninstaller" $arguments || fail "the uninstaller ($quiet) exited with $?"
  settle
  for f in "${installed[@]}"; do
    [ ! -e "$dir/$f" ] || fail "left behind: $f"
  done
  [ ! -e "$dir/sdk" ] && [ ! -e "$dir/examples" ] && ok "the SDK and example folders went" || fail "left behind: sdk/ or examples/"
  [ "$(cat "$dir/my-bench.yaml" 2>/dev/null)" = 'my own bench' ] && ok "the operator's file stayed" ||
    fail "the uninstaller took the operator's own file"
  rm -rf "$dir"
  [ ! -e "$menudir" ] && ok "the Start menu entry went" || fail "left behind: the Start menu folder"
  "$run" reg query "$root\\$key" >/dev/null 2>&1 && fail "the uninstall entry stayed" || ok "the uninstall entry went"
done
home=$(cd "$HOME" && find . -mindepth 1 | sort)
[ -z "$home" ] && ok "the home directory is untouched" || fail "written into the home directory: $(echo $home)"
exit $failed
