#!/usr/bin/env bash
# Installs the Debian packages Quillon needs.
#   scripts/install-deps.sh run    what builds and runs the programs (make demo)
#   scripts/install-deps.sh test   that, plus what the tests, benchmarks,
#                                  fuzzing, packages and screenshots need (make test)
#   scripts/install-deps.sh package  what building the .deb files needs
#                                  (make package): debian/control's
#                                  Build-Depends for a native build without
#                                  the tests, and dpkg-buildpackage
#   scripts/install-deps.sh windows  what the Windows cross-build and its
#                                  tests under Wine need (make windows), with
#                                  the archive's source lines enabled for
#                                  scripts/windows-deps.sh's apt-get source
# Without a set: test. Idempotent: installs only what is missing. Works as
# root or through sudo.
#
#   --arm64      also the arm64 cross toolchain, qemu-user and the arm64
#                libraries of the core and its tests (CI's arm64 step)
#   --arm64-gui  also the window's arm64 libraries (make package-arm64)
#   --print      print the packages of the set, one a line, and install nothing
set -euo pipefail
cd "$(dirname "$0")/.."

run_packages=(
  build-essential cmake ninja-build pkg-config ccache
  libwxgtk3.2-dev libyaml-cpp-dev libhidapi-dev libcli11-dev
  libmosquitto-dev libsystemd-dev nlohmann-json3-dev libssl-dev
)
test_packages=(
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # The HTTP tests speak to quillond with cpp-httplib's client.
  libcpp-httplib-dev
  xvfb xauth xdotool imagemagick
  # The relay service's tests and benchmarks run a real broker.
  mosquitto mosquitto-clients curl
  # The HTTPS policy's manual check (docs/http.md).
  testssl.sh
  # The HTTP benchmark's peer and loader; the window benchmark watches the
  # first drawn frame through the X damage extension.
  nginx wrk libxdamage-dev
  # The web page's test drives a headless browser.
  chromium chromium-driver python3-selenium
  # Packages and their checks (make package, CI).
  debhelper dpkg-dev lintian scdoc appstream desktop-file-utils file
)
# libyaml-cpp-dev:arm64 would replace the machine's own (not Multi-Arch):
# scripts/arm64-sysroot.sh unpacks it privately instead.
arm64=(g++-aarch64-linux-gnu qemu-user libhidapi-dev:arm64 libgtest-dev:arm64 libyaml-cpp0.7:arm64
       libmosquitto-dev:arm64 libsystemd-dev:arm64 libcpp-httplib-dev:arm64 libssl-dev:arm64)
arm64_gui=(libwxgtk3.2-dev:arm64)
# The cross toolchain (posix threads: the win32 flavour has no std::thread),
# Wine for the tests, NSIS for the installer; CLI11 and nlohmann-json are
# header-only and serve the cross-build as they are.
windows_packages=(
  build-essential cmake ninja-build pkg-config ccache dpkg-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  binutils-mingw-w64-x86-64 mingw-w64-tools libz-mingw-w64-dev
  libcli11-dev nlohmann-json3-dev
  wine64 xvfb xauth xdotool imagemagick nsis zip unzip file
  # The Linux quillon-sim, the far side of the serial test under Wine.
  libyaml-cpp-dev libhidapi-dev libmosquitto-dev libsystemd-dev libssl-dev
)

# debian/control's Build-Depends as a native build without tests reads them
# (scripts/build-packages.sh sets no build profile and passes nocheck): an
# entry whose <profile> restrictions all fail is left out, of alternatives
# the first is taken, versions and architecture lists are dropped
# (debhelper-compat is debhelper's).
build_depends() {
  sed -n '/^Build-Depends:/,/^[^ ]/{s/^Build-Depends://;/^[^ ]/d;p}' debian/control | tr '\n' ' ' | tr ',' '\n' |
    awk '{
      entry = $0; wanted = 1
      if (index(entry, "<") > 0) {
        wanted = 0; rest = entry
        while (match(rest, /<[^>]*>/)) {
          n = split(substr(rest, RSTART + 1, RLENGTH - 2), terms, " "); holds = 1
          for (i = 1; i <= n; i++) if (terms[i] !~ /^!/) holds = 0
          if (holds) wanted = 1
          rest = substr(rest, RSTART + RLENGTH)
        }
      }
      sub(/\|.*/, "", entry); gsub(/\([^)]*\)|\[[^]]*\]|<[^>]*>/, "", entry); gsub(/[[:space:]]/, "", entry)
      if (entry == "debhelper-compat") entry = "debhelper"
      if (wanted && entry != "") print entry
    }'
}

set_name=test
extra=()
print=
for option in "$@"; do
  case $option in
    run|test|package|windows) set_name=$option ;;
    --arm64) extra+=("${arm64[@]}") ;;
    --arm64-gui) extra+=("${arm64[@]}" "${arm64_gui[@]}") ;;
    --print) print=1 ;;
    *) echo "usage: $0 [run|test|package|windows] [--arm64] [--arm64-gui] [--print]" >&2; exit 2 ;;
  esac
done
case $set_name in
  run) packages=("${run_packages[@]}" "${extra[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}" "${extra[@]}") ;;
  windows) packages=("${windows_packages[@]}" "${extra[@]}") ;;
  package)
    mapfile -t control < <(build_depends)
    # build-packages.sh copies the tree with git; dpkg-buildpackage needs
    # build-essential beside Build-Depends.
    packages=(build-essential dpkg-dev git "${control[@]}" "${extra[@]}") ;;
esac
if [ -n "$print" ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

# apt-get source needs the archive's deb-src lines; they are added beside the
# machine's own sources (same archive, same suites) when none are there.
enable_sources() {
  apt-cache showsrc wxwidgets3.2 >/dev/null 2>&1 && return 0
  local list=/etc/apt/sources.list.d/quillon-deb-src.sources
  echo "Enabling the archive's source packages ($list)"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | "${sudo[@]}" tee "$list" >/dev/null
  else
    list=/etc/apt/sources.list.d/quillon-deb-src.list
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list | "${sudo[@]}" tee "$list" >/dev/null
  fi
  "${sudo[@]}" apt-get update -qq
}

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  sudo=(false)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  [ "$set_name" != windows ] || enable_sources
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "${sudo[*]}" = false ]; then
  echo "error: need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if [[ " ${missing[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo[@]}" dpkg --add-architecture arm64
fi
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
[ "$set_name" != windows ] || enable_sources
