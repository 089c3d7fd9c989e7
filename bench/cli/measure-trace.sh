#!/usr/bin/env bash
# What --trace costs: dravolin-cli watching three blocks read back to back (--interval 1) against
# dravolin-sim on its own pseudo-terminal, without --trace, with --trace to a file and with
# --trace to stderr (into /dev/null). Prints the exchanges per second (the simulator's count) and
# the CLI's CPU per second, from /proc. Measures; asserts nothing.
#   bench/cli/measure-trace.sh [BUILD_DIR] [--seconds N]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib/processes.sh
build=build/default
seconds=10
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift ;;
    *) build=$1 ;;
  esac
  shift
done
bench_programs "$build" cli sim

work=$(mktemp -d /tmp/dravolin-trace.XXXXXX)
cli_pid=""
cleanup() { stop_pid "$cli_pid"; sim_stop; rm -rf "$work"; }
trap cleanup EXIT INT TERM

link=$work/dravolin-m3
sim_start "$sim" "$work" "$link" --log "$work/requests.log" || true

ticks=$(getconf CLK_TCK)

printf '%-22s %12s %12s\n' "trace" "exchanges/s" "CPU ms/s"
run() {
  local name=$1
  shift
  "$cli" "$link" --tags Inputs,Outputs,Positions --interval 1 "$@" >/dev/null 2>/dev/null &
  cli_pid=$!
  sleep 2
  local c0 r0 c1 r1
  c0=$(cpu_ticks "$cli_pid")
  r0=$(wc -l <"$work/requests.log")
  sleep "$seconds"
  c1=$(cpu_ticks "$cli_pid")
  r1=$(wc -l <"$work/requests.log")
  stop_pid "$cli_pid"
  cli_pid=""
  awk -v n="$name" -v r=$((r1 - r0)) -v c=$((c1 - c0)) -v s="$seconds" -v t="$ticks" \
    'BEGIN { printf "%-22s %12.1f %12.1f\n", n, r / s, c * 1000 / t / s }'
}
run "off"
run "--trace=FILE" --trace="$work/trace.txt"
run "--trace (stderr)" --trace
run "off, again"
