#!/usr/bin/env bash
# Every long option a program's --help names is described in its manual page
# and, for a program the bash completion script serves, offered by it.
# Usage: check_man.sh MAN_SOURCE_DIR COMPLETION_SCRIPT PROGRAM...
set -euo pipefail
mandir=$1
completion=$2
shift 2

# What the completion offers for "PROGRAM WORD... <Tab>" (the last word the
# one being completed; "--" by default), without an interactive shell:
# bash-completion's helpers when installed, else the little of them the
# script uses.
offered() {
  bash -c '
    if [ -r /usr/share/bash-completion/bash_completion ]; then
      . /usr/share/bash-completion/bash_completion
    else
      _init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]};
                           words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; }
      _filedir() { :; }
    fi
    . "$1"
    shift
    function=$(complete -p "$1" 2>/dev/null | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
    [ -n "$function" ] || exit 3
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' offered "$completion" "$@"
}

fail=0
for program in "$@"; do
  # A program this build leaves out (the window without wx) comes as "".
  [ -n "$program" ] || continue
  name=$(basename "$program")
  page=$(ls "$mandir/$name".[18].scd 2>/dev/null | head -1)
  [ -n "$page" ] || { echo "$name: no manual page $mandir/$name.[18].scd"; fail=1; continue; }
  # Without a display, as from a console or an ssh session: --help needs none.
  help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --help) || { echo "$name: --help failed"; fail=1; continue; }
  env -u DISPLAY -u WAYLAND_DISPLAY "$program" --version >/dev/null || { echo "$name: --version failed"; fail=1; }
  completes=yes
  words=$(offered "$name" --) || completes=no
  for option in $(grep -Eo -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
    grep -qF -- "*$option*" "$page" || { echo "$name: $option is not in $page"; fail=1; }
    if [ $completes = yes ] && ! grep -qxF -- "$option" <<<"$words"; then
      echo "$name: $option is not completed by $completion"
      fail=1
    fi
  done
done
# quillon-run --map ID=<Tab> offers the boards of the --bench given before.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'boards:\n  - {name: rack, type: dogwood, device: /x, relay-names: [pump]}\n  - name: "lights"\n    type: birch\n' \
  >"$work/bench.yaml"
names=$(offered quillon-run quillon-run p.yaml --bench "$work/bench.yaml" --map B= | sort | tr '\n' ' ')
[ "$names" = "lights rack " ] || { echo "quillon-run --map B=: offered '$names', not the bench's boards"; fail=1; }
exit $fail
