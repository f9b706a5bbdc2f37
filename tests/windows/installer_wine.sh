#!/usr/bin/env bash
# The NSIS installer under Wine, in a prefix of its own:
#   installer_wine.sh SETUP_EXE
# A silent install into its own folder (Program Files\Quillon) must give the
# programs, the DLL, the SDK files, a Start menu entry and an uninstall
# entry, and latchctl.exe must run from there. The silent uninstall must
# take all of that away again and leave a file of the operator's own in the
# folder, with the folder. Wine's menu builder stays off (wine-run.sh): the
# home directory, a fresh one for the test, must be as empty afterwards as
# before, with no Start-menu entry or icon of the installer's in it. Skipped
# (77) when the installer is not made.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 SETUP_EXE" >&2; exit 2; }
setup=$1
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

"$run" "$setup" /S || fail "the installer exited with $?"
settle
dir="$QUILLON_WINEPREFIX/drive_c/Program Files/Quillon"
menu="$QUILLON_WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quillon"
installed=(quillon.exe latchctl.exe quillon-run.exe usb_relay_device.dll Uninstall.exe README.md
           LICENSE.txt sdk/include/usb_relay_device.h sdk/lib/usb_relay_device.lib)
for f in "${installed[@]}"; do
  [ -f "$dir/$f" ] && ok "installed $f" || fail "not installed: $f"
done
[ -f "$menu/Quillon.lnk" ] && ok "Start menu entry" || fail "no Start menu entry in $menu"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillon'
"$run" reg query "$key" /v UninstallString >/dev/null 2>&1 && ok "uninstall entry" || fail "no uninstall entry"
version=$("$run" "C:\\Program Files\\Quillon\\latchctl.exe" --version | tr -d '\r') || fail "latchctl.exe --version exited with $?"
[[ $version == *latchctl* ]] && ok "latchctl.exe runs from the folder ($version)" || fail "latchctl.exe --version said '$version'"

echo 'my own bench' >"$dir/my-bench.yaml"
"$run" "C:\\Program Files\\Quillon\\Uninstall.exe" /S || fail "the uninstaller exited with $?"
settle
for f in "${installed[@]}"; do
  [ ! -e "$dir/$f" ] || fail "left behind: $f"
done
[ ! -e "$dir/sdk" ] && ok "the SDK folders went" || fail "left behind: sdk/"
[ "$(cat "$dir/my-bench.yaml" 2>/dev/null)" = 'my own bench' ] && ok "the operator's file stayed" ||
  fail "the uninstaller took the operator's own file"
[ ! -e "$menu" ] && ok "the Start menu entry went" || fail "left behind: the Start menu folder"
"$run" reg query "$key" >/dev/null 2>&1 && fail "the uninstall entry stayed" || ok "the uninstall entry went"
home=$(cd "$HOME" && find . -mindepth 1 | sort)
[ -z "$home" ] && ok "the home directory is untouched" || fail "written into the home directory: $(echo $home)"
exit $failed
