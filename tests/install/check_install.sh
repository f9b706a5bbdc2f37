#!/usr/bin/env bash
# Installs the build tree into a fresh staging prefix and checks the result.
# Usage: check_install.sh BUILD_DIR BINDIR LIBDIR DATADIR GUI(0|1)
set -euo pipefail
build=$1 bindir=$2 libdir=$3 datadir=$4 gui=$5
stage=$(mktemp -d "${TMPDIR:-/tmp}/quillon-install-XXXXXX")
trap 'rm -rf "$stage"' EXIT
fail=0
need() { [ -e "$stage/$1" ] || { echo "missing: $1"; fail=1; }; }

cmake --install "$build" --prefix "$stage/usr" >"$stage/install.log" 2>&1 ||
  { cat "$stage/install.log"; exit 1; }

need "usr/$bindir/latchctl"
need "usr/$bindir/quillond"
need "usr/lib/systemd/system/quillond.service"
need "usr/$libdir/libusb_relay_device.so"
need "usr/include/usb_relay_device.h"
need "usr/$datadir/applications/quillon.desktop"
need "usr/$datadir/icons/hicolor/48x48/apps/quillon.png"
need "usr/$datadir/icons/hicolor/scalable/apps/quillon.svg"
need "usr/$libdir/pkgconfig/usb_relay_device.pc"
need "usr/$datadir/metainfo/org.quillon.Quillon.metainfo.xml"
for file in index.html app.js style.css icon.svg; do
  need "usr/$datadir/quillon/web/$file"
done
for tool in latchctl quillon-run quillon-sim quillon-doctor quillond; do
  need "usr/$datadir/bash-completion/completions/$tool"
done
if command -v scdoc >/dev/null; then
  for page in man1/quillon-run.1 man1/latchctl.1 man5/quillon-program.5 man5/quillon-bench.5 man8/quillond.8; do
    need "usr/$datadir/man/$page"
  done
fi
ls "$stage"/usr/lib/udev/rules.d/*.rules >/dev/null 2>&1 || { echo "missing: udev rule"; fail=1; }
if [ "$gui" = 1 ]; then
  need "usr/$bindir/quillon"
  for img in iconmanual.bmp test.bmp logo.bmp prog.bmp; do need "usr/$datadir/quillon/$img"; done
fi

# The installed programs load the staged library, not one from the build tree.
lib=$(ldd "$stage/usr/$bindir/latchctl" | awk '/libusb_relay_device/ {print $3}')
case "$lib" in
  "$stage"/usr/*) ;;
  *) echo "latchctl loads usb_relay_device from '$lib', not from the staging prefix"; fail=1 ;;
esac

desktop="$stage/usr/$datadir/applications/quillon.desktop"
grep -qx 'Exec=quillon' "$desktop" || { echo "desktop entry: no Exec=quillon"; fail=1; }
grep -qx 'Icon=quillon' "$desktop" || { echo "desktop entry: no Icon=quillon"; fail=1; }
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop" || fail=1
fi
[ "$(file -b --mime-type "$stage/usr/$datadir/icons/hicolor/48x48/apps/quillon.png" 2>/dev/null || echo image/png)" = image/png ] ||
  { echo "icon is not a PNG"; fail=1; }
unit="$stage/usr/lib/systemd/system/quillond.service"
if [ -e "$unit" ]; then
  for line in 'Type=notify' 'Restart=on-failure' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ProtectHome=yes' \
      'PrivateTmp=yes' 'SupplementaryGroups=dialout plugdev quillon' 'ReadWritePaths=-/var/lib/quillon' 'RestartPreventExitStatus=2' \
      'ConditionPathExists=/etc/quillon/bench.yaml' 'ConditionPathExists=/etc/quillon/quillond.yaml'; do
    grep -qx "$line" "$unit" || { echo "quillond.service: no $line"; fail=1; }
  done
  grep -q '^ExecStart=/.*/quillond --bench ' "$unit" || { echo "quillond.service: no ExecStart of quillond"; fail=1; }
fi
exit $fail
