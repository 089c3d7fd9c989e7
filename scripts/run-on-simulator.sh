#!/usr/bin/env bash
# Starts dravolin-sim on a new pseudo-terminal and then the panel on it, or, without a display or
# without the panel, shows the simulated controller once through dravolin-cli and says what to
# try next while the simulator runs. Everything ends together, on Ctrl+C or when this script is
# signalled. ./run calls it after building; the end-to-end tests call it on their build.
#   scripts/run-on-simulator.sh BUILD_DIR [PANEL OPTIONS...]
set -euo pipefail
. "$(dirname "$0")/sim-lib.sh"
# Absolute, so that the hint's command works from any folder.
bin=$(cd "$1" && pwd)
shift
panel=$bin/app/dravolin-panel
sim=$bin/tools/dravolin-sim/dravolin-sim
cli=$bin/tools/dravolin-cli/dravolin-cli

workdir=$(mktemp -d /tmp/dravolin-run.XXXXXX)
link=$workdir/dravolin-m3
front_pid=""
cleanup() {
  stop_pid "$front_pid"
  sim_stop
  rm -rf "$workdir"
}
trap cleanup EXIT INT TERM

started=0
sim_start "$sim" "$workdir" "$link" || started=$?
if [ $started -eq 1 ]; then
  cat "$workdir/sim.err" >&2
  echo "The simulator did not start." >&2
  exit 1
fi
echo "Simulated Dravolin M3 running on $link (station 16, 19200 8E1)."

have_panel=0
[ -x "$panel" ] && have_panel=1
if [ $have_panel -eq 1 ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  echo "Starting the control panel: pick $link in the \"Communication port:\" list."
  # Started in the background and waited for, so that a signal to this script ends both
  # programs at once.
  "$panel" --port "$link" "$@" &
  front_pid=$!
  wait "$front_pid" || true
  exit 0
fi

if [ $have_panel -eq 0 ]; then
  echo "The panel window is not built (Qt 6 missing): showing the simulated controller through"
  echo "dravolin-cli instead; it runs until Ctrl+C."
else
  echo "No display found (DISPLAY and WAYLAND_DISPLAY are empty): the window cannot be shown."
  echo "Showing the simulated controller through dravolin-cli instead; it runs until Ctrl+C."
fi
# One picture, after which the CLI lets go of the port (a serial port has one user at a time), so
# that the command of the first hint can reach the simulator from another terminal.
"$cli" --once "$link" &
front_pid=$!
wait "$front_pid" || true
front_pid=""
echo "Try next, from another terminal while this runs: $cli --set Y3=1 $link"
if [ $have_panel -eq 1 ]; then
  echo "Or start the panel itself on a virtual display: xvfb-run ./run"
else
  echo "Or install Qt 6 (qt6-base-dev, qt6-serialport-dev), build again and start ./run on a display."
fi
wait "$sim_pid" || true
