#!/usr/bin/env bash
# quillon-sim publishes one link per board and removes them when stopped by
# any of the signals that end it (a closed terminal sends SIGHUP); wrong
# options exit with 2.
set -euo pipefail
sim=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir" "$dir.out"' EXIT
# A --dir that does not exist yet is made, private: its links are boards.
"$sim" --dir "$dir/new/links" --board alder-4 > "$dir.out" &
pid=$!
for _ in $(seq 100); do [ -L "$dir/new/links/alder-4" ] && break; sleep 0.05; done
[ -L "$dir/new/links/alder-4" ] || { echo "--dir not made: $(cat "$dir.out")"; kill "$pid"; exit 1; }
kill -TERM "$pid"
wait "$pid" || { echo "new --dir: exit code $?"; exit 1; }
[ "$(stat -c %a "$dir/new/links")" = 700 ] || { echo "new --dir has mode $(stat -c %a "$dir/new/links")"; exit 1; }
rm -r "$dir/new"
touch "$dir/file"
code=0
"$sim" --dir "$dir/file" --board alder-4 > "$dir.out" 2>&1 || code=$?
[ "$code" -eq 1 ] && grep -q "is not a directory" "$dir.out" || { echo "--dir on a file: $code $(cat "$dir.out")"; exit 1; }
rm "$dir/file"
for signal in TERM INT HUP; do
  "$sim" --dir "$dir" --board alder-4 --board birch-2 > "$dir.out" &
  pid=$!
  for _ in $(seq 100); do
    [ -L "$dir/alder-4" ] && [ -L "$dir/birch-2" ] && break
    sleep 0.05
  done
  [ -L "$dir/alder-4" ] && [ -L "$dir/birch-2" ] || { echo "links not published"; kill "$pid"; exit 1; }
  [ -e "$(readlink "$dir/alder-4")" ] || { echo "link target missing"; kill "$pid"; exit 1; }
  kill -"$signal" "$pid"
  code=0
  wait "$pid" || code=$?
  [ "$code" -eq 0 ] || { echo "SIG$signal: exit code $code"; exit 1; }
  [ -z "$(ls -A "$dir")" ] || { echo "SIG$signal: links left behind: $(ls "$dir")"; exit 1; }
done
# A trace reader that quits early (`| head`) loses the trace, not the boards.
"$sim" --dir "$dir" --board alder-4 --trace 2>/dev/null > >(head -c 1 > /dev/null) &
pid=$!
for _ in $(seq 100); do [ -L "$dir/alder-4" ] && break; sleep 0.05; done
printf 'PP' > "$dir/alder-4"
sleep 0.3
kill -0 "$pid" 2>/dev/null || { echo "a closed trace output killed the simulator"; exit 1; }
kill -TERM "$pid"
wait "$pid" || { echo "closed trace output: exit code $?"; exit 1; }
[ -z "$(ls -A "$dir")" ] || { echo "closed trace output: links left behind: $(ls "$dir")"; exit 1; }

# A simulator killed outright leaves its link (and the link's lock file, held
# by nobody now): the next one takes the name over instead of suffixing it.
"$sim" --dir "$dir" --board alder-4 > "$dir.out" &
pid=$!
for _ in $(seq 100); do [ -L "$dir/alder-4" ] && break; sleep 0.05; done
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
[ -L "$dir/alder-4" ] || { echo "kill -9: the link should have stayed"; exit 1; }
"$sim" --dir "$dir" --board alder-4 > "$dir.out" &
pid=$!
for _ in $(seq 100); do grep -q ' -> ' "$dir.out" && break; sleep 0.05; done
grep -q "^$dir/alder-4 -> " "$dir.out" || { echo "dead link not taken over: $(cat "$dir.out")"; kill "$pid"; exit 1; }
kill -TERM "$pid"
wait "$pid" || { echo "after take-over: exit code $?"; exit 1; }
[ -z "$(ls -A "$dir")" ] || { echo "after take-over: left behind: $(ls -A "$dir")"; exit 1; }

for args in "--bogus" "--board" "extra" "--board alder-3"; do
  code=0
  # shellcheck disable=SC2086
  "$sim" --dir "$dir" $args > /dev/null 2>&1 || code=$?
  [ "$code" -eq 2 ] || { echo "quillon-sim $args: exit code $code, not 2"; exit 1; }
done
echo "links published and removed; wrong options exit with 2"
