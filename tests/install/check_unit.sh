#!/usr/bin/env bash
# quillond's unit as shipped keeps its hardening: systemd's own offline
# review must score it 2.0 or less (the threshold counts in tenths).
#   check_unit.sh <quillond.service.in> <bindir>
set -euo pipefail
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|@CMAKE_INSTALL_FULL_BINDIR@|$2|" "$1" >"$work/quillond.service"
code=0
systemd-analyze security --offline=true --threshold=20 "$work/quillond.service" >"$work/review.txt" 2>&1 || code=$?
grep -E 'Overall exposure level' "$work/review.txt" || true
if [ "$code" != 0 ]; then
  grep -v '^✓' "$work/review.txt"
  echo "check_unit: quillond.service is exposed above 2.0 (systemd-analyze exit code $code)"
  exit 1
fi
