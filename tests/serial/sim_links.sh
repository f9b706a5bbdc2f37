#!/usr/bin/env bash
# quillon-sim publishes one link per board and removes them when stopped.
set -euo pipefail
sim=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$sim" --dir "$dir" --board alder-4 --board birch-2 > "$dir.out" &
pid=$!
for _ in $(seq 100); do
  [ -L "$dir/alder-4" ] && [ -L "$dir/birch-2" ] && break
  sleep 0.05
done
[ -L "$dir/alder-4" ] && [ -L "$dir/birch-2" ] || { echo "links not published"; kill "$pid"; exit 1; }
[ -e "$(readlink "$dir/alder-4")" ] || { echo "link target missing"; kill "$pid"; exit 1; }
kill -TERM "$pid"
wait "$pid"
rm -f "$dir.out"
[ -z "$(ls -A "$dir")" ] || { echo "links left behind: $(ls "$dir")"; exit 1; }
echo "links published and removed"
