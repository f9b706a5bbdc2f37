#!/usr/bin/env bash
# Builds Quillon's Debian packages with dpkg-buildpackage from a clean copy of
# the source tree, so nothing is written beside the working tree.
#
#   scripts/build-packages.sh                 amd64 (the machine's own architecture)
#   scripts/build-packages.sh --arch arm64    cross-built for arm64 (Raspberry Pi)
#   ... --no-gui                              without the window's package
#   ... --no-gui --check                      and run the core tests during the
#                                             build (under qemu-user when
#                                             cross-building: CI's arm64 step)
#
# The packages land in build-deb/ (build-deb-<arch>/ when cross-building), the
# -dbgsym packages with the debug symbols in its dbgsym/, where the README's
# `apt install ./build-deb/*.deb` does not reach.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

arch=$(dpkg --print-architecture)
profiles=()
check=
while [ $# -gt 0 ]; do
  case $1 in
    --arch) arch=$2; shift 2 ;;
    --no-gui) profiles+=(pkg.quillon.nogui); shift ;;
    --check) check=1; shift ;;
    *) echo "usage: $0 [--arch ARCH] [--no-gui [--check]]" >&2; exit 2 ;;
  esac
done
if [ -n "$check" ] && [[ " ${profiles[*]} " != *" pkg.quillon.nogui "* ]]; then
  echo "build-packages: --check needs --no-gui (the window's tests need a display)" >&2; exit 2
fi
nocheck=nocheck
[ -z "$check" ] || nocheck=
native=$(dpkg --print-architecture)
out=$root/build-deb
args=(-b -us -uc)
if [ "$arch" != "$native" ]; then
  out=$root/build-deb-$arch
  profiles+=(cross $nocheck)
  args+=(-a "$arch")
  # libyaml-cpp-dev cannot be installed for two architectures at once, so
  # the foreign one is unpacked into a private directory (see arm64-sysroot.sh).
  sysroot=$("$root/scripts/arm64-sysroot.sh" "$out/sysroot")
  export QUILLON_CMAKE_ARGS="-Dyaml-cpp_DIR=$sysroot/usr/lib/$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)/cmake/yaml-cpp"
  # The build dependencies are checked by hand above, not by dpkg.
  args+=(-d)
fi
[ ${#profiles[@]} -gt 0 ] && args+=("-P$(IFS=,; echo "${profiles[*]}")")

rm -rf "$out/src" "$out/dbgsym" "$out"/*.deb "$out"/*.ddeb "$out"/*.buildinfo "$out"/*.changes
mkdir -p "$out/src"
# The tracked files and the working tree's changes to them, nothing built.
git ls-files -z --cached --others --exclude-standard | grep -zv '^build' |
  tar -C "$root" --null -T - -cf - | tar -C "$out/src" -xf -
# Cross-built tests run under qemu-user (debian/rules): tell debhelper so.
options="$nocheck parallel=$(nproc)"
[ -z "$check" ] || [ "$arch" = "$native" ] || options+=" crossbuildcanrunhostbinaries"
# debhelper gives the build a HOME of its own: ccache is pointed at the
# user's cache, with paths taken relative to the copy, so a package build on a
# machine that has built before recompiles only what changed.
export CCACHE_DIR="${CCACHE_DIR:-$(ccache -k cache_dir 2>/dev/null || echo "$HOME/.cache/ccache")}"
export CCACHE_BASEDIR="$out/src" CCACHE_NOHASHDIR=true
(cd "$out/src" && DEB_BUILD_OPTIONS="$options" dpkg-buildpackage "${args[@]}" >"$out/build.log" 2>&1) ||
  { tail -60 "$out/build.log"; echo "build-packages: failed; the whole log is $out/build.log" >&2; exit 1; }
# The tests' summary, for whoever counts them (CI).
[ -z "$check" ] || grep -E '% tests passed, [0-9]+ tests failed out of [0-9]+' "$out/build.log"
rm -rf "$out/src"
mkdir -p "$out/dbgsym"
for deb in "$out"/*-dbgsym_*.deb "$out"/*.ddeb; do
  if [ -e "$deb" ]; then mv "$deb" "$out/dbgsym/"; fi
done
ls "$out"/*.deb
