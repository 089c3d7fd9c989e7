#!/usr/bin/env bash
# What lost answers cost the line, and how soon values are live again: dravolin-cli against
# dravolin-sim paced at 19 200 baud on its own pseudo-terminal. Measures; asserts nothing.
#  1. Exchange rate: every block read back to back (--json --interval 50) for N seconds, healthy,
#     with every 5th and every 3rd answer lost, the three interleaved, ROUNDS rounds; the
#     simulator's count of requests per second.
#  2. Recovery after a silent station: PosMot watched (--interval 100); every request dropped
#     for 2 s, then answered again: from "fault off" to the first line without a stale mark.
#  3. Recovery after the port returns: the simulator ended and started again at the same link:
#     from the new simulator's first line to the CLI's first live line of PosMot.
#   bench/cli/measure-loss.sh [BUILD_DIR] [--seconds N] [--rounds N] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib/processes.sh
build=build/default
seconds=10
rounds=3
runs=20
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --runs) runs=$2; shift ;;
    *) build=$1 ;;
  esac
  shift
done
bench_programs "$build" cli sim

work=$(mktemp -d /tmp/dravolin-loss.XXXXXX)
cli_pid=""
feed_pid=""
reader_pid=""
cleanup() { stop_pid "$cli_pid"; stop_pid "$reader_pid"; stop_pid "$feed_pid"; sim_stop; rm -rf "$work"; }
trap cleanup EXIT INT TERM
link=$work/dravolin-m3
now() { date +%s.%N; }

# The simulator takes control commands on its stdin, from a FIFO kept open by a sleeping writer.
start_fed_sim() {
  rm -f "$work/ctl"
  mkfifo "$work/ctl"
  sleep 100000 >"$work/ctl" &
  feed_pid=$!
  sim_input=$work/ctl sim_start "$sim" "$work" "$link" --baud 19200 --log "$work/requests.log" "$@" || true
  exec 7>"$work/ctl"
}
stop_fed_sim() {
  exec 7>&-
  sim_stop
  stop_pid "$feed_pid"
  feed_pid=""
}
say() { echo "$1" >&7; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== exchange rate (requests per second), $seconds s per run, $rounds rounds"
for r in $(seq 1 "$rounds"); do
  line="round $r:"
  for fault in "off" "drop 5" "drop 3"; do
    start_fed_sim
    [ "$fault" = off ] || say "fault $fault"
    "$cli" --json --interval 50 "$link" >/dev/null 2>&1 &
    cli_pid=$!
    sleep "$seconds"
    stop_pid "$cli_pid"
    cli_pid=""
    # Requests to our station per second, from the first to the last one logged.
    rate=$(awk '/ #[0-9]/ { if (!n++) first = $1; last = $1 } END { if (n > 1) printf "%.1f", n / (last - first); else print "-" }' "$work/requests.log")
    line="$line $fault $rate/s"
    stop_fed_sim
  done
  echo "$line (load $(cut -d' ' -f1 /proc/loadavg))"
done

# start_stamped_cli ARG...: the CLI with its lines stamped into $work/cli.txt as they come;
# sets cli_pid (the CLI itself) and reader_pid.
start_stamped_cli() {
  rm -f "$work/out"
  mkfifo "$work/out"
  (while IFS= read -r l; do echo "$(now) $l"; done <"$work/out" >"$work/cli.txt") &
  reader_pid=$!
  "$cli" "$@" >"$work/out" 2>/dev/null &
  cli_pid=$!
}
stop_stamped_cli() {
  stop_pid "$cli_pid"
  cli_pid=""
  wait "$reader_pid" 2>/dev/null || true
  reader_pid=""
}

# Prints the seconds from $1 (a time stamp) to the first line of $2 at or after it that shows
# PosMot live.
first_live_after() {
  awk -v t0="$1" '$1 >= t0 && $2 == "PosMot" && $0 !~ /stale|no value/ { printf "%.3f\n", $1 - t0; exit }' "$2"
}
stats() { sort -n | awk '{ v[NR] = $1 } END { if (NR) printf "min %.3f s, median %.3f s, max %.3f s (%d runs)\n", v[1], v[int((NR + 1) / 2)], v[NR], NR; else print "no runs" }'; }

echo "== recovery after a silent station (2 s silent), $runs runs"
: >"$work/silent.txt"
for i in $(seq 1 "$runs"); do
  start_fed_sim
  start_stamped_cli --tags PosMot --interval 100 "$link"
  sleep 1.5
  say "fault drop 1"
  sleep 2
  t0=$(now)
  say "fault off"
  sleep 3
  stop_stamped_cli
  first_live_after "$t0" "$work/cli.txt" >>"$work/silent.txt" || true
  stop_fed_sim
done
stats <"$work/silent.txt"

echo "== recovery after the port returns (simulator ended, started again 1 s later), $runs runs"
: >"$work/port.txt"
for i in $(seq 1 "$runs"); do
  start_fed_sim
  start_stamped_cli --tags PosMot --interval 100 "$link"
  sleep 1.5
  stop_fed_sim
  sleep 1
  t0=$(now)
  start_fed_sim
  sleep 4
  stop_stamped_cli
  first_live_after "$t0" "$work/cli.txt" >>"$work/port.txt" || true
  stop_fed_sim
done
stats <"$work/port.txt"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
