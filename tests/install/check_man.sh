#!/usr/bin/env bash
# Every long option a program's --help names is described in its manual page.
# Usage: check_man.sh MAN_SOURCE_DIR PROGRAM...
set -euo pipefail
mandir=$1
shift
fail=0
for program in "$@"; do
  name=$(basename "$program")
  page="$mandir/$name.1.scd"
  [ -f "$page" ] || { echo "$name: no manual page $page"; fail=1; continue; }
  help=$("$program" --help) || { echo "$name: --help failed"; fail=1; continue; }
  for option in $(grep -Eo -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
    grep -qF -- "*$option*" "$page" || { echo "$name: $option is not in $page"; fail=1; }
  done
done
exit $fail
