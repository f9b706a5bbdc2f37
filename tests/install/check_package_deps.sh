#!/usr/bin/env bash
# `make package` installs what building the .deb files needs and nothing of
# the test toolchain: debian/control's Build-Depends (those of a build
# without the tests), build-essential and dpkg-buildpackage.
# Usage: check_package_deps.sh SOURCE_DIR
set -euo pipefail
src=$1
set_=$("$src/scripts/install-deps.sh" package --print)
fail=0
for wanted in build-essential dpkg-dev git debhelper cmake ninja-build scdoc libwxgtk3.2-dev libyaml-cpp-dev \
              libhidapi-dev libcli11-dev libmosquitto-dev nlohmann-json3-dev libssl-dev \
              libsystemd-dev; do
  grep -qxF "$wanted" <<<"$set_" || { echo "package set lacks $wanted"; fail=1; }
done
# The tests' own (gtest, cpp-httplib's client, a broker, a cross emulator) and what only the tests,
# screenshots and CI's package checks use.
for unwanted in libgtest-dev mosquitto qemu-user chromium chromium-driver clang libclang-rt-14-dev xvfb \
                imagemagick lintian libbenchmark-dev python3-selenium debhelper-compat libcpp-httplib-dev; do
  if grep -qxF "$unwanted" <<<"$set_"; then echo "package set has $unwanted"; fail=1; fi
done
# Nothing half-parsed: plain package names only.
if grep -vE '^[a-z0-9][a-z0-9.+-]+$' <<<"$set_"; then echo "package set: names above are not package names"; fail=1; fi
[ "$(sort <<<"$set_" | uniq -d)" = "" ] || { echo "package set names a package twice"; fail=1; }
# dpkg-buildpackage's own check finds the Build-Depends met by that set alone:
# a dpkg database holding only the set's packages, taken from this machine's
# (when they are all installed here).
if command -v dpkg-checkbuilddeps >/dev/null; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  awk -v names="$(tr '\n' ' ' <<<"$set_")" '
    BEGIN { n = split(names, list, " "); for (i = 1; i <= n; i++) wanted[list[i]] = 1 }
    /^$/ { if (keep) { printf "%s\n", block; found++ } block = ""; keep = 0; next }
    { block = block $0 "\n" }
    /^Package: / { keep = ($2 in wanted) }
    /^Status: / && $0 !~ /install ok installed/ { keep = 0 }
    END { if (keep) { printf "%s\n", block; found++ } }' /var/lib/dpkg/status >"$work/status"
  if [ "$(grep -c '^Package: ' "$work/status")" -eq "$(wc -l <<<"$set_")" ]; then
    dpkg-checkbuilddeps --admindir="$work" "$src/debian/control" ||
      { echo "the package set leaves Build-Depends unmet"; fail=1; }
  else
    echo "note: not every package of the set is installed here; dpkg-checkbuilddeps not run"
  fi
fi
# And make package asks for that set, not the test toolchain's.
steps=$(make -C "$src" -n package 2>/dev/null)
grep -q 'install-deps.sh package' <<<"$steps" || { echo "make package does not install the package set"; fail=1; }
if grep -q 'install-deps.sh test' <<<"$steps"; then echo "make package installs the test toolchain"; fail=1; fi
exit $fail
