#!/usr/bin/env bash
# Every long option a program's --help names is described in its manual page.
# Usage: check_man.sh MAN_SOURCE_DIR PROGRAM...
set -euo pipefail
mandir=$1
shift
fail=0
for program in "$@"; do
  name=$(basename "$program")
  page=$(ls "$mandir/$name".[18].scd 2>/dev/null | head -1)
  [ -n "$page" ] || { echo "$name: no manual page $mandir/$name.[18].scd"; fail=1; continue; }
  help=$("$program" --help) || { echo "$name: --help failed"; fail=1; continue; }
  for option in $(grep -Eo -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
    grep -qF -- "*$option*" "$page" || { echo "$name: $option is not in $page"; fail=1; }
  done
done
exit $fail
