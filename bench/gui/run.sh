#!/usr/bin/env bash
# Runs the window benchmarks and prints their figures.
# Usage: bench/gui/run.sh [BUILD_DIR] [RUNS]   (under X, or via scripts/with-display.sh)
set -euo pipefail
build=${1:-build}
runs=${2:-15}
dir="$build/bench/gui"

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# The shipped program's start-up, seen from outside: from its start to its
# first drawn frame (gui_first_frame watches the X server), against a minimal
# wx program with one frame measured the same way.
frame() { "$dir/gui_first_frame" "$@" | awk '/first-frame-ms/ {print $2}'; }
quillon=$build/src/gui/quillon

# Its settings, its record of started boards and its simulated boards' links
# in a directory of this run's own, never the user's.
private=$(mktemp -d "${TMPDIR:-/tmp}/quillon-gui-bench-XXXXXX")
trap 'rm -rf "$private"' EXIT
export XDG_STATE_HOME=$private/state XDG_CONFIG_HOME=$private/config XDG_DATA_HOME=$private/data XDG_RUNTIME_DIR=$private

# Warm the page cache once for both programs.
frame "$dir/gui_bench_minimal" >/dev/null; frame "$quillon" --simulate >/dev/null

# Interleaved, so that a change in the machine's load hits both alike.
mins=() qs=()
for _ in $(seq "$runs"); do
  mins+=("$(frame "$dir/gui_bench_minimal")")
  qs+=("$(frame "$quillon" --simulate)")
done
min=$(printf '%s\n' "${mins[@]}" | median)
q=$(printf '%s\n' "${qs[@]}" | median)
echo "start to first drawn frame, ms: minimal wx frame $min, quillon --simulate $q, ratio $(echo "scale=2; $q / $min" | bc)"
# Each run's ratio to the minimal program's run beside it, for the table of
# bench/run-all.sh: their median and spread.
for i in "${!qs[@]}"; do echo "${qs[$i]} ${mins[$i]}"; done | awk '{ print $1 / $2 }' | sort -n |
  awk '{ r[NR] = $1 } END { m = (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
         printf "figure\tquillon --simulate to its first drawn frame / minimal wx frame\t%.4g\t%.4g\t%.4g\t<= 1.1\n", m, r[1], r[NR] }'

min_rss=$("$dir/gui_bench_minimal" | awk '/peak-rss-kib/ {print $2}')
q_out=$("$dir/gui_bench" memory)
q_rss=$(echo "$q_out" | awk '/peak-rss-kib/ {print $2}')
echo "peak-rss-kib minimal $min_rss quillon-4-boards $q_rss ($(echo "$q_out" | awk '/boards-connected/ {print $2}') boards connected)"
awk -v q="$q_rss" -v m="$min_rss" 'BEGIN { printf "figure\twindow peak RSS with 4 boards / minimal wx program\t%.4g\t%.4g\t%.4g\t-\n", q / m, q / m, q / m }'

"$dir/gui_bench" click | grep click
