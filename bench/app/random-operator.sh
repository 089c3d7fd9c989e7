#!/usr/bin/env bash
# The long run of the random operator test: many seeds of many events against dravolin-sim, each
# checked as in ./test (every write is one deliberate act and carries what was typed or picked).
#   bench/app/random-operator.sh [BUILD_DIR] [--seeds N] [--events N] [--first SEED] [--jobs N]
# Prints one line per seed; a failing seed prints its sequence and the script exits with 1.
# Each seed runs its own simulator, so seeds may run side by side (--jobs).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/default
seeds=20
events=3000
first=1
jobs=1
while [ $# -gt 0 ]; do
  case "$1" in
    --seeds) seeds=$2; shift ;;
    --events) events=$2; shift ;;
    --first) first=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    *) build=$1 ;;
  esac
  shift
done
tests=$build/tests/app/app_e2e_tests
[ -x "$tests" ] || { echo "missing $tests" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

run_seed() {
  local seed=$1
  if DRAVOLIN_RANDOM_SEED=$seed DRAVOLIN_RANDOM_EVENTS=$events QT_QPA_PLATFORM=offscreen \
       "$tests" --gtest_filter='PanelRandom.*' >"$out/$seed.log" 2>&1; then
    { grep '^seed' "$out/$seed.log" || echo "seed $seed: $events events"; } | sed 's/$/; every write deliberate/' \
      >"$out/$seed.result"
  else
    { echo "seed $seed: FAILED"; grep -v '^This plugin' "$out/$seed.log" || true; } >"$out/$seed.result"
  fi
}

running=0
for ((seed = first; seed < first + seeds; ++seed)); do
  run_seed "$seed" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
failed=0
for ((seed = first; seed < first + seeds; ++seed)); do
  cat "$out/$seed.result"
  grep -q FAILED "$out/$seed.result" && failed=1
done
echo "$((seeds * events)) events in $seeds seeds, load average $(cut -d' ' -f1-3 /proc/loadavg)"
exit $failed
