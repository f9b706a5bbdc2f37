#!/usr/bin/env bash
# Builds the benchmarks, runs every one of them in turn with modest
# durations, and prints one table: each figure with its median, its spread,
# its goal and whether the median meets it. Each benchmark's whole output is
# kept in BUILD_DIR/bench-results/. Figures are the lines a benchmark prints
# as "figure<TAB>name<TAB>median<TAB>low<TAB>high<TAB>goal" (bench/figure.h).
#
# Usage: bench/run-all.sh [BUILD_DIR]     (default build; `make bench` runs it)
# The window's benchmarks need an X display: run under scripts/with-display.sh,
# else they are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/CMakeCache.txt" ] || { echo "run-all.sh: no configured build in $build (make build first)" >&2; exit 2; }
cmake --build "$build" -j "${JOBS:-6}" >/dev/null

# Everything the benchmarks and the programs they start make goes under one
# private directory: their temporary files, and the settings and records a
# window or service would otherwise keep in the user's own directories.
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work
export XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work
export QUILLON_SHARED_DIR=  # nor the machine's shared record of started boards
results=$build/bench-results
rm -rf "$results"
mkdir -p "$results"
figures=$results/figures.tsv
: >"$figures"

b=$build/bench
# The machine's load matters to every timing: it goes with the table.
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
load_start=$(loadavg)
# run NAME COMMAND...: its output to NAME.out (and .err), its figures to the
# table, each led by NAME; a benchmark that ends with an error says so in
# the table too (most end with 1 when a goal is missed, after their figures).
run() {
  local name=$1 status=0
  shift
  if [ ! -x "$1" ]; then
    printf '%s\t(not built)\t\t\t\t\n' "$name" >>"$figures"
    return
  fi
  echo "== $name" >&2
  "$@" >"$results/$name.out" 2>"$results/$name.err" || status=$?
  awk -F'\t' -v n="$name" '$1 == "figure" { print n "\t" $2 "\t" $3 "\t" $4 "\t" $5 "\t" $6 }' \
    "$results/$name.out" >>"$figures"
  if [ "$status" -ne 0 ]; then
    # Its last word: the error it gave, else its own verdict ("goals: MISSED").
    local why
    why=$(grep -v '^[[:space:]]*$' "$results/$name.err" | tail -1 || true)
    [ -n "$why" ] || why=$(grep -v '^figure' "$results/$name.out" | tail -1 || true)
    printf '%s\t(ended with %d: %s)\t\t\t\t\n' "$name" "$status" "$(echo "$why" | tr '\t' ' ' | cut -c1-80)" \
      >>"$figures"
  fi
}

run serial_write "$b/serial/bench_serial_write"
run pause_cpu "$b/serial/bench_pause_cpu" 3
run hid_scan "$b/hid/hid_scan_bench" 100

# The program load against yaml-cpp's parse of the same file, in this
# process (P3) and in fresh processes for 1 to 16 MiB, with the peak memory.
run interpreter "$b/interpreter/bench_interpreter"
run program_size "$b/interpreter/bench_program_size" 3
run drift "$b/interpreter/bench_drift" 10 3
run program_wire "$b/interpreter/bench_program_wire" 20

s=$b/service
run mqtt_latency "$s/bench_service_latency" 300
run http_latency "$s/bench_service_http_latency" 300
run durability "$s/bench_service_durability" 300 50
run http_events "$s/bench_service_http_events" 200 20
run http_events_1000 "$s/bench_service_http_events" 1000 10
run http_load "$s/bench_service_http_load" 400 200 50
run http_peer "$s/bench_service_http_peer" 5 3 8
run idle_limits "$s/bench_service_idle_limits" 30 8 6
run idle_wakeups "$s/bench_service_idle_wakeups" 10 3
run scale "$s/bench_service_scale" 8 32 250 1000 4000
run fleet "$s/bench_service_fleet" 5 200 20 50
run tls_flood "$s/bench_service_tls_flood" 150 2
run mqtt_frontier "$s/bench_service_mqtt_frontier" 3

if [ -x "$b/gui/gui_first_frame" ] && [ -n "${DISPLAY:-}" ]; then
  echo "== window" >&2
  status=0
  bench/gui/run.sh "$build" 10 >"$results/window.out" 2>"$results/window.err" || status=$?
  awk -F'\t' '$1 == "figure" { print "window\t" $2 "\t" $3 "\t" $4 "\t" $5 "\t" $6 }' "$results/window.out" >>"$figures"
  [ "$status" -eq 0 ] || printf 'window\t(ended with %d)\t\t\t\t\n' "$status" >>"$figures"
elif [ -x "$b/gui/gui_first_frame" ]; then
  printf 'window\t(no X display: run under scripts/with-display.sh)\t\t\t\t\n' >>"$figures"
fi

# The table. "met" compares the median with the goal; the last line counts
# the verdicts and names every goal missed.
awk -F'\t' '
  function met(v, goal,   op, x) {
    if (goal == "-" || goal == "") return "-"
    op = substr(goal, 1, 2); x = substr(goal, 4) + 0
    if (op == "<=") return (v + 0 <= x) ? "yes" : "NO"
    if (op == ">=") return (v + 0 >= x) ? "yes" : "NO"
    return "?"
  }
  BEGIN { printf "%-17s %-80s %10s  %-25s %-9s %s\n", "benchmark", "figure", "median", "spread", "goal", "met" }
  $3 == "" { printf "%-17s %s\n", $1, $2; failed = failed "\n  " $1 " " $2; next }
  {
    verdict = met($3, $6)
    printf "%-17s %-80s %10.5g  %-25s %-9s %s\n", $1, $2, $3, sprintf("%.5g to %.5g", $4, $5), $6, verdict
    if (verdict == "yes") ++yes
    if (verdict == "NO") { ++no; missed = missed "\n  " $1 ": " $2 " (" $3 ", goal " $6 ")" }
  }
  END {
    printf "\nload average (1, 5, 15 min): %s at the start, %s at the end; %s cores\n", load_start, load_end, cores
    printf "goals met: %d of %d%s\n", yes, yes + no, no ? "; missed:" missed : ""
    if (failed != "") printf "benchmarks that ended with an error (or their own verdict of a missed goal):%s\n", failed
  }
' load_start="$load_start" load_end="$(loadavg)" cores="$(nproc)" "$figures" | tee "$results/table.txt"
