#!/usr/bin/env bash
# Runs the commands of README.md's ```sh blocks as written, one block after the
# other, each in a fresh bash that stops at the first failing command. They
# run in a scratch directory where `build` is the given build tree and
# `examples` and `web` the repository's, so the README's paths hold.
# Another page of the docs may be given instead; a page that holds the line
# `<!-- commands: one session -->` has its blocks run as one script, so that
# what its first block starts serves the examples that follow. Every curl
# there fails on an HTTP error (a ~/.curlrc of the run's own).
# Usage: scripts/readme-commands.sh [BUILD_DIR] [PAGE.md]   (default: build README.md)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
readme=${2:-$root/README.md}

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-readme-XXXXXX")
trap 'rm -rf "$work"' EXIT
ln -s "$build" "$work/build"
ln -s "$root/examples" "$work/examples"
ln -s "$root/web" "$work/web"

# Block n of the README's ```sh blocks goes to $work/block-n.sh, after a line
# that stops what the block left running in the background (a simulator
# whose `kill %1` a failed command skipped).
awk -v dir="$work" '
  /^```sh[[:space:]]*$/ {
    n++; file = dir "/block-" n ".sh"; inside = 1
    print "trap \"exit 143\" TERM; trap \"kill \\$(jobs -p) 2>/dev/null || true\" EXIT" > file
    next
  }
  /^```/ && inside { inside = 0; close(file); next }
  inside { print > file }
' "$readme"

if grep -qx '<!-- commands: one session -->' "$readme"; then
  # One script: the first block's trap line, then every block's commands.
  # (by number: block-10 sorts before block-2)
  n=1
  while [ -e "$work/block-$n.sh" ]; do tail -n +2 "$work/block-$n.sh"; n=$((n + 1)); done > "$work/all.body"
  rm "$work"/block-*.sh
  { echo 'trap "exit 143" TERM; trap "kill \$(jobs -p) 2>/dev/null || true" EXIT'; cat "$work/all.body"; } \
    > "$work/block-1.sh"
  printf 'fail-with-body\n' > "$work/.curlrc"
  export HOME=$work
fi
blocks=("$work"/block-*.sh)
[ -e "${blocks[0]}" ] || { echo "readme-commands: no sh blocks in $readme" >&2; exit 1; }
failed=0
for block in "${blocks[@]}"; do
  name=$(basename "$block" .sh)
  # A block that hangs is a failure too, not a stuck CI run.
  # State the tools keep (started boards, commanded states) stays in $work too.
  if (cd "$work" && TMPDIR="$work" XDG_STATE_HOME="$work/state" QUILLON_SHARED_DIR= timeout -k 5 60 bash -euo pipefail "$block") \
    >"$work/$name.out" 2>&1; then
    echo "readme-commands: $name ok"
  else
    rc=$?
    echo "readme-commands: $name failed (exit $rc):" >&2
    sed 's/^/  | /' "$block" >&2
    sed 's/^/  > /' "$work/$name.out" >&2
    failed=1
  fi
done
exit $failed
