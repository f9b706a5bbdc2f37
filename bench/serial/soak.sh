#!/usr/bin/env bash
# Soak: 16 simulated boards (6 DOGWOOD-BOARDs, 5 BIRCH-BOARDs of 4 relays,
# 5 ALDER-BOARDs of 8) driven by one quillon-run for SECONDS, traced on both
# sides. Prints quillon-sim's memory over the run and, per board, the state
# writes quillon-run reports against the bytes the simulator received.
#   soak.sh BUILD_DIR [SECONDS]     (default 1200)
set -euo pipefail
build=$1
seconds=${2:-1200}
sim=$build/sim/quillon-sim
run=$build/tools/quillon-run/quillon-run
work=$(mktemp -d)
trap 'kill "$simpid" 2>/dev/null || true; rm -rf "$work"' EXIT
# quillon-run's record of started boards in the run's own directory.
export XDG_STATE_HOME=$work/state XDG_RUNTIME_DIR=$work QUILLON_SHARED_DIR=

boards=()
for k in 1 2 3 4 5 6; do boards+=(dogwood-16); done
for k in 1 2 3 4 5; do boards+=(birch-4 alder-8); done
args=()
for b in "${boards[@]}"; do args+=(--board "$b"); done
mkdir -m 700 "$work/links"
"$sim" --dir "$work/links" --trace "${args[@]}" > "$work/sim.trace" 2>&1 &
simpid=$!
for _ in $(seq 200); do [ "$(ls "$work/links" | wc -l)" -ge 16 ] && break; sleep 0.05; done
[ "$(ls "$work/links" | wc -l)" -ge 16 ] || { echo "the simulator did not publish 16 boards"; exit 1; }

# One program per board: relay 1 on and off with 30 ms pauses, for ever.
prog=$work/soak.yaml
runargs=()
{
  echo "config:"
  n=0
  for link in "$work"/links/*; do
    n=$((n + 1))
    name=$(basename "$link")
    case $name in
      dogwood*) type=dogwood; relays=16; spec="dogwood:$link" ;;
      birch*) type=birch; relays=4; spec="birch:$link:4" ;;
      alder*) type=alder; relays=8; spec="alder:$link" ;;
    esac
    echo "  - {board: B$n, relaynumber: $relays, timebase: ms, loop: true}"
    runargs+=(--board "B$n=$spec")
    echo "B$n $name $type" >> "$work/map"
  done
  echo "program:"
  for i in $(seq "$n"); do
    echo "  - board: B$i"
    echo "    instructions:"
    echo "      - {inst: k1, state: 1}"
    echo "      - {inst: time, delay: 30}"
    echo "      - {inst: k1, state: 0}"
    echo "      - {inst: time, delay: 30}"
  done
} > "$prog"

rss() { awk '/VmRSS/ {print $2}' "/proc/$simpid/status"; }
echo "quillon-sim RSS at start: $(rss) kB"
"$run" "$prog" --trace --duration "$seconds" "${runargs[@]}" > "$work/run.trace" 2> "$work/run.err" &
runpid=$!
elapsed=0
while kill -0 "$runpid" 2>/dev/null; do
  sleep 60
  elapsed=$((elapsed + 60))
  echo "quillon-sim RSS after ${elapsed}s: $(rss) kB"
done
code=0
wait "$runpid" || code=$?
echo "quillon-run exit code: $code"
sleep 1
echo "quillon-sim RSS at the end: $(rss) kB"
kill -TERM "$simpid"
wait "$simpid" || true

# Per board: state writes that quillon-run reports done, and the bytes the
# simulator received (its handshake, then one state write's bytes each).
lost=0
total=0
while read -r id name type; do
  writes=$(awk -v id="$id" '$2 == id && $3 ~ /^k1=/ && $4 == "ok"' "$work/run.trace" | wc -l)
  failed=$(awk -v id="$id" '$2 == id && $4 != "ok"' "$work/run.trace" | wc -l)
  got=$(awk -v n="$name" '$3 == n' "$work/sim.trace" | wc -l)
  case $type in
    dogwood) init=4; per=3 ;;
    birch) init=18; per=16 ;;
    alder) init=3; per=1 ;;
  esac
  want=$((init + writes * per))
  total=$((total + writes))
  [ "$got" -eq "$want" ] || { lost=$((lost + 1)); echo "board $id ($name): $writes writes, $got bytes, expected $want"; }
  [ "$failed" -eq 0 ] || echo "board $id ($name): $failed failed instructions"
done < "$work/map"
echo "state writes: $total; boards whose bytes do not match: $lost"
