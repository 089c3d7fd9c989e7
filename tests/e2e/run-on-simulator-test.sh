#!/usr/bin/env bash
# ./run without a display (scripts/run-on-simulator.sh): the simulated controller once through
# dravolin-cli, one line per tag, and then the two hints as the last lines; the first hint's
# command, run as printed (with a line time-out that holds on a loaded machine), sets Y3 in the
# running simulator; a signal ends the simulator and removes its link.
#   run-on-simulator-test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
. "$src/scripts/sim-lib.sh"
cli=$build/tools/dravolin-cli/dravolin-cli
out=$(mktemp /tmp/dravolin-run-test.XXXXXX)
run_pid=""
cleanup() {
  stop_pid "$run_pid"
  rm -f "$out"
}
trap cleanup EXIT INT TERM
fail() {
  echo "run-on-simulator-test: $*" >&2
  echo "--- output so far:" >&2
  cat "$out" >&2
  exit 1
}

env -u DISPLAY -u WAYLAND_DISPLAY "$src/scripts/run-on-simulator.sh" "$build" >"$out" 2>&1 &
run_pid=$!
deadline=$((SECONDS + 60))
until grep -qE '^Or ' "$out"; do
  kill -0 "$run_pid" 2>/dev/null || fail "the script ended before its hints"
  [ $SECONDS -lt $deadline ] || fail "no hints within 60 s"
  sleep 0.1
done
# The hints are the last lines (the simulator runs on: the hint's command below reaches it).
[ "$(tail -n 2 "$out" | head -n 1 | cut -d: -f1)" = "Try next, from another terminal while this runs" ] ||
  fail "the next to last line is not the first hint"
tail -n 1 "$out" | grep -qE '^Or (start the panel itself on a virtual display: xvfb-run \./run|install Qt 6)' ||
  fail "the last line is not the second hint"

# One line per tag between the announcement and the hints, every tag by its name.
tags=$("$cli" --list --json | wc -l)
picture=$(sed -n '/dravolin-cli/,/^Try next/p' "$out" | sed '1d;$d')
[ "$(wc -l <<<"$picture")" -eq "$tags" ] || fail "the picture has $(wc -l <<<"$picture") lines, not $tags"
for name in Outputs X1 Y3 Y9 Y16 PosMot StepMode SaveConfig; do
  grep -qE "^$name " <<<"$picture" || fail "the picture has no line for $name"
done

# The first hint, run as printed, reaches the running simulator.
hint=$(grep -m1 '^Try next' "$out" | sed 's/^[^:]*: //')
read -ra command <<<"$hint"
if [[ "${command[0]}" != /* ]] || [ ! "${command[0]}" -ef "$cli" ]; then
  fail "the hint names '${command[0]}', not this build's dravolin-cli by its absolute path"
fi
link=${command[${#command[@]} - 1]}
"${command[0]}" --line-timeout 1000 "${command[@]:1}" || fail "'$hint' failed"
y3=$("$cli" --line-timeout 1000 --once --tags Y3 "$link") || fail "reading Y3 back failed"
[ "$y3" = "Y3 1" ] || fail "after '$hint' the simulator holds '$y3'"

kill "$run_pid"
wait "$run_pid" || true
run_pid=""
[ ! -e "$(dirname "$link")" ] || fail "the simulator's folder $(dirname "$link") is left behind"
echo "ok: a picture of $tags tags, then the hints; '$hint' set Y3; all ended on a signal"
