#!/usr/bin/env bash
# The long run of the random operator test: many seeds of many events against dravolin-sim, each
# checked as in ./test (every write is one deliberate act and carries what was typed or picked).
#   bench/app/random-operator.sh [BUILD_DIR] [--seeds N] [--events N] [--first SEED]
# Prints one line per seed; a failing seed prints its sequence and the script exits with 1.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/default
seeds=20
events=3000
first=1
while [ $# -gt 0 ]; do
  case "$1" in
    --seeds) seeds=$2; shift ;;
    --events) events=$2; shift ;;
    --first) first=$2; shift ;;
    *) build=$1 ;;
  esac
  shift
done
tests=$build/tests/app/app_e2e_tests
[ -x "$tests" ] || { echo "missing $tests" >&2; exit 1; }
failed=0
for ((seed = first; seed < first + seeds; ++seed)); do
  if out=$(DRAVOLIN_RANDOM_SEED=$seed DRAVOLIN_RANDOM_EVENTS=$events QT_QPA_PLATFORM=offscreen \
           "$tests" --gtest_filter='PanelRandom.*' 2>&1); then
    echo "seed $seed: $events events, every write deliberate"
  else
    echo "seed $seed: FAILED"
    echo "$out" | grep -v '^This plugin' || true
    failed=1
  fi
done
exit $failed
