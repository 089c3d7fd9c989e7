#!/usr/bin/env bash
# Checks that a program speaks as the others do on a usage error: status 2 and exactly
#   PROGRAM: MESSAGE
#   Try 'PROGRAM --help'.
# on standard error; that a long option is taken only by its exact name (a prefix is refused with
# a suggestion, not guessed); and that the exact name still works.
#   check-usage-errors.sh PROGRAM
set -euo pipefail
program=$1
name=$(basename "$program")
run() { env -u DISPLAY -u WAYLAND_DISPLAY "$program" "$@"; }

fail() {
  echo "$name: $*" >&2
  exit 1
}
expect() {  # expect ARGS... -- STATUS STDERR
  local args=() status err
  while [ "$1" != "--" ]; do args+=("$1"); shift; done
  shift
  status=0
  err=$(run "${args[@]}" 2>&1 >/dev/null) || status=$?
  [ "$status" -eq "$1" ] || fail "'${args[*]}' ended with $status, expected $1 (stderr: $err)"
  [ "$err" = "$2" ] || fail "'${args[*]}' said:
$err
expected:
$2"
}

expect --no-such-option -- 2 "$name: unknown option '--no-such-option'
Try '$name --help'."
expect --versio -- 2 "$name: unknown option '--versio'; did you mean '--version'?
Try '$name --help'."
run --version >/dev/null || fail "--version failed"
echo "$name: one form of usage error, exact option names only"
