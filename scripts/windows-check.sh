#!/usr/bin/env bash
# The Windows build checked on Linux: cross-builds the engine, dravolin-cli.exe and the engine's
# tests with mingw-w64 (preset mingw), runs the tests under wine with ctest, then runs
# dravolin-cli.exe under wine against dravolin-sim through a COM port that the wine prefix maps
# to the simulator's pseudo-terminal, and checks that it reads and writes what the Linux CLI
# reads and writes. CI runs it after ./test (it uses the Linux build's simulator and CLI).
#   scripts/windows-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/sim-lib.sh

start=$(date +%s)
stamp() { echo "--- windows: $1 ($(($(date +%s) - start)) s)"; }

scripts/ensure-packages.sh --with-windows
stamp "googletest and nlohmann-json for mingw (once)"
scripts/mingw-deps.sh build/mingw-deps

stamp "cross build (preset mingw)"
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$(nproc)"
# The Linux simulator and CLI the Windows CLI is compared with.
[ -f build/default/build.ninja ] || cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target dravolin-sim dravolin-cli

stamp "wine prefix with COM21, COM22 (the serial test's line) and COM23 (the simulator's)"
export WINEPREFIX=$PWD/build/mingw/wine WINEDEBUG=-all
lines=$PWD/build/mingw/serial-lines
scripts/wine-prefix.sh "$lines" COM21 COM22 COM23
cleanup() {
  sim_stop
  wineserver -k >/dev/null 2>&1 || true
}
trap cleanup EXIT
# One wine server for every program (a start costs 0.2 s instead of 5), and wine's own services
# started now, outside any pipe a test's output goes through (they would hold it open).
wineserver -p >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

stamp "engine tests under wine"
ctest --preset mingw -j "$(nproc)"

stamp "dravolin-cli.exe against dravolin-sim on COM23"
work=$lines/cli
mkdir -p "$work"
sim_wait=10 sim_start build/default/tools/dravolin-sim/dravolin-sim "$work" "$lines/com23" ||
  { echo "dravolin-sim did not start:"; cat "$work/sim.out" "$work/sim.err"; exit 1; }

linux_cli() { build/default/tools/dravolin-cli/dravolin-cli "$@" "$lines/com23"; }
# Windows programs end their lines with CR LF.
windows_cli() { wine build/mingw/tools/dravolin-cli/dravolin-cli.exe "$@" COM23 </dev/null | tr -d '\r'; }
same() {
  if [ "$2" != "$3" ]; then
    echo "windows: $1 differ"
    diff <(echo "$2") <(echo "$3") || true
    exit 1
  fi
}

same "every tag read once (Linux, Windows)" "$(linux_cli --once --json)" "$(windows_cli --once --json)"
# A register and a bit written by one CLI, read back by the other.
windows_cli --set MaxSpeed=1234 --set Y3=1 >/dev/null
same "values written by Windows, read by Linux" "MaxSpeed 1234
Y3 1" "$(linux_cli --once --tags MaxSpeed,Y3)"
linux_cli --set MaxSpeed=777 --set Y3=0 >/dev/null
same "values written by Linux, read by Windows" "MaxSpeed 777
Y3 0" "$(windows_cli --once --tags MaxSpeed,Y3)"
same "every tag read once after the writes (Linux, Windows)" "$(linux_cli --once --json)" \
  "$(windows_cli --once --json)"
stamp "done"
