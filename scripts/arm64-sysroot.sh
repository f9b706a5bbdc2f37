#!/usr/bin/env bash
# Unpacks arm64's libyaml-cpp-dev into DIR and prints DIR.
#
# Debian 12's libyaml-cpp-dev is not Multi-Arch: installing the arm64 one
# would remove the machine's own. Its runtime library (libyaml-cpp0.7:arm64)
# installs side by side and is what the programs load; only the headers and
# CMake files come from here. Usage: arm64-sysroot.sh DIR
set -euo pipefail
dir=$1
multiarch=aarch64-linux-gnu
config=$dir/usr/lib/$multiarch/cmake/yaml-cpp/yaml-cpp-config.cmake
if [ ! -f "$config" ]; then
  mkdir -p "$dir/debs"
  # apt downloads as an unprivileged user where it can write.
  chmod 777 "$dir/debs"
  (cd "$dir/debs" && apt-get download -q libyaml-cpp-dev:arm64 >/dev/null 2>&1) ||
    { echo "arm64-sysroot: cannot download libyaml-cpp-dev:arm64 (dpkg --add-architecture arm64; apt-get update)" >&2; exit 1; }
  dpkg-deb -x "$dir"/debs/libyaml-cpp-dev_*_arm64.deb "$dir"
fi
# The CMake files name the library beside them; it is the installed one.
for lib in /usr/lib/$multiarch/libyaml-cpp.so.*.*.*; do
  [ -e "$lib" ] || { echo "arm64-sysroot: libyaml-cpp0.7:arm64 is not installed" >&2; exit 1; }
  ln -sf "$lib" "$dir/usr/lib/$multiarch/$(basename "$lib")"
done
echo "$dir"
