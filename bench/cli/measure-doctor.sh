#!/usr/bin/env bash
# What the link doctor's sweep takes: dravolin-cli --diagnose against dravolin-sim on its own
# pseudo-terminal with --line-settings-check, (1) with the simulator at 9600 8N1 station 7 (found
# in the sweep) and (2) at 4800 8N2 station 5, which the sweep never tries: every setting and
# station, nothing answering. Prints the wall time, the attempts, the CLI's exit code and the load
# average. Measures; asserts nothing.
#   bench/cli/measure-doctor.sh [BUILD_DIR] [--found-only]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib/processes.sh
build=build/default
full=1
while [ $# -gt 0 ]; do
  case "$1" in
    --found-only) full=0 ;;
    *) build=$1 ;;
  esac
  shift
done
bench_programs "$build" cli sim

work=$(mktemp -d /tmp/dravolin-doctor.XXXXXX)
cleanup() { sim_stop; rm -rf "$work"; }
trap cleanup EXIT INT TERM

printf '%-28s %10s %9s %5s  %s\n' "simulator at" "seconds" "attempts" "exit" "load average"
run() {
  local name=$1
  shift
  local link=$work/m3-$RANDOM
  sim_start "$sim" "$work" "$link" --line-settings-check "$@" || true
  local t0 t1 code=0
  t0=$(date +%s.%N)
  "$cli" --diagnose "$link" --json >"$work/out.json" || code=$?
  t1=$(date +%s.%N)
  sim_stop
  local attempts
  attempts=$(tail -1 "$work/out.json" | sed -n 's/.*"attempts":\([0-9]*\).*/\1/p')
  awk -v n="$name" -v a="$t0" -v b="$t1" -v at="$attempts" -v c="$code" -v l="$(cut -d' ' -f1-3 /proc/loadavg)" \
    'BEGIN { printf "%-28s %10.1f %9s %5s  %s\n", n, b - a, at, c, l }'
}
run "9600 8N1 station 7" --baud 9600 --parity none --station 7
if [ "$full" = 1 ]; then
  run "4800 8N2 station 5 (never)" --baud 4800 --parity none --stop-bits 2 --station 5
fi
