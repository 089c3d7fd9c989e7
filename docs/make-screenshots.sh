#!/usr/bin/env bash
# Draws the screenshots of the user guide: the panel window at start and connected to the
# simulated controller. The window is drawn off screen (Qt's offscreen platform), so no display
# is needed.
#   docs/make-screenshots.sh [BUILD_DIR]     (default: build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/sim-lib.sh
root=$(pwd)
build=${1:-build/default}
panel=$build/app/dravolin-panel
sim=$build/tools/dravolin-sim/dravolin-sim
out=docs/screenshots
for f in "$panel" "$sim"; do
  [ -x "$f" ] || { echo "missing $f: build the targets dravolin-panel and dravolin-sim first" >&2; exit 1; }
done
mkdir -p "$out"
export QT_QPA_PLATFORM=offscreen

work=$(mktemp -d /tmp/dravolin-shots.XXXXXX)
cleanup() {
  sim_stop
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The window as it opens: no port chosen yet.
"$panel" --screenshot "$out/panel-start.png" --screenshot-delay 500 2>/dev/null

# Connected: the simulator with the bridges in high impedance (Y8, so the configuration group is
# usable), the motor commanded to run forward (Y1, which flashes), and a few inputs on.
link=$work/dravolin-m3
started=0
sim_start "$sim" "$work" "$link" --control "$work/control.sock" || started=$?
[ $started -ne 1 ] || { cat "$work/sim.err" >&2; exit 1; }
control() {
  local line answer
  for line in "$@"; do
    answer=$(sim_command "$work/control.sock" "$line") || { echo "simulator: $line: $answer" >&2; exit 1; }
  done
}
control "set hr 0 129" "set di 0 1" "set di 9 1" "set pos mot 123456"

# The picture is taken once every register block has been read; 30 s is only the limit.
"$panel" --open "$link" --screenshot "$out/panel-connected.png" --screenshot-delay 30000 2>/dev/null
echo "wrote $out/panel-start.png and $out/panel-connected.png"

# A window whose device has fallen silent: the fields that are not live are greyed. Drawn by the
# window test that makes the simulator drop every answer.
tests=$build/tests/app/app_e2e_tests
if [ -x "$tests" ]; then
  DRAVOLIN_SCREENSHOT_DIR="$root/$out" "$tests" \
    --gtest_filter='PanelTruth.ASilentDeviceGreysTheFieldsAndCountsErrorsUntilItAnswersAgain' >/dev/null
  # A typed entry the box cannot send (red frame), and the window after a failed port pick.
  DRAVOLIN_SCREENSHOT_DIR="$root/$out" "$tests" \
    --gtest_filter='PanelEntry.TypedEntriesAreSentAsTypedOrRefusedWithAReason:PanelEntry.AFailedPickGreysEveryValueAndSaysThePortIsClosed' >/dev/null
  # The settings dialogs of a load, and the trend with the gap of an outage.
  DRAVOLIN_SCREENSHOT_DIR="$root/$out" "$tests" \
    --gtest_filter='PanelSettingsE2E.LoadShowsTheDifferencesWritesThemAndReportsEachValue:PanelSettingsE2E.TheTrendDrawsAGapWhereTheValuesWereNotLive' >/dev/null
  # The traffic monitor and its statistics, with the simulator's faults.
  DRAVOLIN_SCREENSHOT_DIR="$root/$out" "$tests" --gtest_filter='TrafficMonitorOnSimulator.*' >/dev/null
  # Tools → Diagnose link, having found a controller set to other line settings and station.
  DRAVOLIN_SCREENSHOT_DIR="$root/$out" "$tests" \
    --gtest_filter='LinkDoctorOtherSettings.TheVerdictNamesThePanelsOptionsForTheSettingsFound' >/dev/null
fi
