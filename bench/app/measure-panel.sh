#!/usr/bin/env bash
# Measures the running panel: time from start to the window shown, the CPU it uses while it is
# connected to the simulated controller and polls it, and its memory.
#   bench/app/measure-panel.sh [BUILD_DIR] [--xvfb] [--seconds N] [--starts N]
# BUILD_DIR defaults to build/default. Without --xvfb the window is drawn with Qt's offscreen
# platform; with --xvfb it is a real X11 window on a virtual X server (xvfb-run).
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib/processes.sh
build=build/default
xvfb=0
seconds=20
starts=5
while [ $# -gt 0 ]; do
  case "$1" in
    --xvfb) xvfb=1 ;;
    --seconds) seconds=$2; shift ;;
    --starts) starts=$2; shift ;;
    *) build=$1 ;;
  esac
  shift
done
bench_programs "$build" panel sim

if [ $xvfb -eq 1 ] && [ -z "${DRAVOLIN_UNDER_XVFB:-}" ]; then
  export DRAVOLIN_UNDER_XVFB=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$build" --xvfb --seconds "$seconds" --starts "$starts"
fi
[ $xvfb -eq 1 ] || export QT_QPA_PLATFORM=offscreen

work=$(mktemp -d /tmp/dravolin-measure.XXXXXX)
panel_pid=""
cleanup() { stop_pid "$panel_pid"; sim_stop; rm -rf "$work"; }
trap cleanup EXIT INT TERM

link=$work/dravolin-m3
sim_start "$sim" "$work" "$link" --log "$work/requests.log" || true

ticks=$(getconf CLK_TCK)
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Start-up: from starting the process to the first event-loop turn after the window was shown.
echo "start-up (${starts} starts, window not connected):"
for i in $(seq 1 "$starts"); do
  t0=$(now_ms)
  "$panel" --report-shown >"$work/start.out" 2>/dev/null &
  panel_pid=$!
  while ! grep -q '^shown' "$work/start.out" 2>/dev/null; do sleep 0.005; done
  t1=$(now_ms)
  echo "  run $i: $((t1 - t0)) ms from exec (program's own count from main: $(awk '/^shown/{print $2}' "$work/start.out") ms)"
  stop_pid "$panel_pid"
  panel_pid=""
done

# Connected and polling: the simulator's port picked at start.
"$panel" --open "$link" --report-shown >"$work/panel.out" 2>"$work/panel.err" &
panel_pid=$!
while ! grep -q '^shown' "$work/panel.out" 2>/dev/null; do sleep 0.01; done
sleep 3
before_panel=$(cpu_ticks "$panel_pid")
before_sim=$(cpu_ticks "$sim_pid")
requests_before=$(wc -l <"$work/requests.log")
sleep "$seconds"
after_panel=$(cpu_ticks "$panel_pid")
after_sim=$(cpu_ticks "$sim_pid")
requests_after=$(wc -l <"$work/requests.log")
rss=$(awk '/^VmRSS/{print $2}' "/proc/$panel_pid/status")
hwm=$(awk '/^VmHWM/{print $2}' "/proc/$panel_pid/status")
threads=$(awk '/^Threads/{print $2}' "/proc/$panel_pid/status")
cpu() { awk -v d="$1" -v t="$ticks" -v s="$seconds" 'BEGIN{printf "%.2f", d / t / s * 100}'; }
echo "connected and polling for ${seconds} s (after 3 s to settle):"
echo "  panel CPU: $(cpu $((after_panel - before_panel)))% of one core"
echo "  simulator CPU: $(cpu $((after_sim - before_sim)))% of one core"
echo "  requests answered: $((requests_after - requests_before)) ($(awk -v n=$((requests_after - requests_before)) -v s="$seconds" 'BEGIN{printf "%.1f", n / s}') per second)"
echo "  panel memory: RSS ${rss} kB, peak ${hwm} kB, ${threads} threads"
