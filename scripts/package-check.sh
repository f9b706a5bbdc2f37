#!/usr/bin/env bash
# CI's package step: build the Debian packages, run lintian and the metadata
# validators, install them with apt, run the installed programs from /usr/bin,
# verify any systemd units, then remove them and whatever apt pulled in, so
# the machine is left with the packages it had. Needs root.
#   --prebuilt   check the packages already in build-deb/ instead of building
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
step() { echo "-- $1 ($(( SECONDS - started )) s)"; }
started=$SECONDS

[ "${1:-}" = --prebuilt ] || scripts/build-packages.sh >/dev/null
# The -dbgsym packages (in build-deb/dbgsym/) are checked by lintian but not
# installed; what the README's glob installs is exactly what is checked here.
mapfile -t debs < <(ls "$root"/build-deb/*.deb)
for deb in "${debs[@]}"; do
  case $deb in *-dbgsym_*) echo "package-check: $deb is in the README's ./build-deb/*.deb"; exit 1 ;; esac
done
mapfile -t dbgsym < <(ls "$root"/build-deb/dbgsym/*.deb)
step "built ${#debs[@]} packages, ${#dbgsym[@]} with debug symbols"

lintian --fail-on error --tag-display-limit 0 "${debs[@]}" "${dbgsym[@]}"
step "lintian: no errors"

work=$(mktemp -d)
before=$work/before
after=$work/after
names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
cleanup() {
  local status=$?
  dpkg-query -W -f '${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 == "ii" {print $2}' | sort >"$after"
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${names[@]}" >/dev/null 2>&1 || true
  # Whatever apt installed for them goes too.
  dpkg-query -W -f '${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 == "ii" {print $2}' | sort >"$after"
  mapfile -t pulled < <(comm -13 "$before" "$after")
  [ ${#pulled[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${pulled[@]}" >/dev/null 2>&1 || true
  dpkg-query -W -f '${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 == "ii" {print $2}' | sort >"$after"
  if ! cmp -s "$before" "$after"; then
    echo "package-check: the installed packages differ from before:"; diff "$before" "$after" || true
    status=1
  fi
  rm -rf "$work"
  exit $status
}

# The metadata as packaged.
dpkg-deb -x "$root"/build-deb/quillon_*.deb "$work/quillon"
appstreamcli validate --no-net "$work"/quillon/usr/share/metainfo/*.metainfo.xml
desktop-file-validate "$work"/quillon/usr/share/applications/quillon.desktop
step "appstreamcli validate, desktop-file-validate: passed"

for name in "${names[@]}"; do
  if dpkg-query -W -f '${db:Status-Abbrev}' "$name" 2>/dev/null | grep -q '^ii'; then
    echo "package-check: $name is already installed; not touching this machine" >&2
    exit 1
  fi
done
dpkg-query -W -f '${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 == "ii" {print $2}' | sort >"$before"
trap cleanup EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; exit 1; }
step "apt-get install ./build-deb/*.deb"

for program in quillon-run quillon-sim quillon-doctor latchctl quillond; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ] || { echo "$program is not in /usr/bin"; exit 1; }
  /usr/bin/$program --version
done
# latchctl's exit code is its answer: 0 switched, 1 no such module.
printf 'modules:\n  - serial: ABCDE\n    channels: 2\n' >"$work/modules.yaml"
USB_RELAY_SIM=$work/modules.yaml /usr/bin/latchctl ABCDE open 2 || { echo "latchctl ABCDE open 2: $?"; exit 1; }
code=0; USB_RELAY_SIM=$work/modules.yaml /usr/bin/latchctl NOPE1 open 2 || code=$?
[ "$code" = 1 ] || { echo "latchctl NOPE1 open 2: exit code $code, not 1"; exit 1; }
# quillon-doctor: 0 or 1 depending on this machine; the JSON must parse.
code=0; /usr/bin/quillon-doctor --json >"$work/doctor.json" || code=$?
[ "$code" = 0 ] || [ "$code" = 1 ] || { echo "quillon-doctor --json: exit code $code"; exit 1; }
python3 -m json.tool "$work/doctor.json" >/dev/null
/usr/bin/quillon-doctor || true
# quillond reads the examples it ships, as the administrator will copy them.
examples=/usr/share/doc/quillond/examples
/usr/bin/quillond --check --bench $examples/bench.yaml --config $examples/quillond.yaml
code=0; /usr/bin/quillon-doctor --quillond-config $examples/quillond.yaml >"$work/doctor.txt" || code=$?
grep -q "ok       $examples/quillond.yaml: quillond's config loads" "$work/doctor.txt" ||
  { cat "$work/doctor.txt"; echo "quillon-doctor --quillond-config: the example does not load"; exit 1; }
man -w quillon-run >/dev/null && man -w quillon-program >/dev/null && man -w quillond >/dev/null
step "installed programs run"

# systemd-analyze verify fails only on some faults (a missing program);
# others (an unknown key, a bad value) it reports and ignores, as systemd
# would: any line it prints fails the check.
mapfile -t units < <(dpkg -L "${names[@]}" | grep -E '^/(usr/)?lib/systemd/system/.+\.(service|socket|timer)$' || true)
[ ${#units[@]} -gt 0 ] || { echo "package-check: no systemd unit in the packages"; exit 1; }
code=0; verified=$(systemd-analyze verify "${units[@]}" 2>&1) || code=$?
[ "$code" = 0 ] && [ -z "$verified" ] || { echo "$verified"; echo "systemd-analyze verify: exit code $code"; exit 1; }
# The unit as installed stays locked down: exposure 2.0 at most.
for unit in "${units[@]}"; do
  code=0; review=$(systemd-analyze security --offline=true --threshold=20 "$unit" 2>&1) || code=$?
  [ "$code" = 0 ] || { echo "$review"; echo "systemd-analyze security: $unit is exposed above 2.0"; exit 1; }
done
# The package made the service's user and group, which the secrets files name.
getent passwd quillond >/dev/null && getent group quillond >/dev/null ||
  { echo "package-check: the package made no quillond user and group"; exit 1; }
# The machine's one record of started boards: a place the service and the
# operators' group share (setgid, so every file in it is the group's).
[ "$(stat -c '%a %U %G' /var/lib/quillon 2>/dev/null)" = "2770 root quillon" ] ||
  { echo "package-check: /var/lib/quillon is '$(stat -c '%a %U %G' /var/lib/quillon 2>&1)', not 2770 root quillon"; exit 1; }
id -nG quillond | tr ' ' '\n' | grep -qx quillon ||
  { echo "package-check: quillond is not in the group quillon"; exit 1; }
# Installed enabled, not started (nothing is set up yet).
state=$(systemctl is-enabled quillond.service 2>&1 || true)
[ "$state" = enabled ] || { echo "quillond.service is '$state' after the install, not enabled"; exit 1; }
step "systemd-analyze verify and security: ${#units[@]} unit(s), quillond.service enabled"
