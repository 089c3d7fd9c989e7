#!/usr/bin/env bash
# Style by tools: clang-format over every C++ file git tracks, clang-tidy (.clang-tidy) over the
# product's sources (the engine, the display controls, the window and the tools).
#   scripts/check-style.sh          check both; exit 1 on any finding
#   scripts/check-style.sh --fix    reformat the tree in place (clang-tidy is not applied)
# clang-tidy reads the compile commands of the default build: run ./test (or configure and build
# the default preset) first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh --with-style

mapfile -t cxx < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${cxx[@]}"
  exit 0
fi

status=0
echo "--- clang-format: ${#cxx[@]} files"
unformatted=()
for f in "${cxx[@]}"; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "not formatted (scripts/check-style.sh --fix): ${unformatted[*]}"
  status=1
fi

db=build/default/compile_commands.json
if [ ! -f "$db" ]; then
  echo "no $db: build the default preset first" >&2
  exit 1
fi
# Only what this platform's build compiles: the other platform's files (SerialPortWin.cpp, ...)
# have no compile command here.
mapfile -t sources < <(git ls-files 'access/*.cpp' 'app/*.cpp' 'comm/*.cpp' 'core/*.cpp' 'hmi/*.cpp' \
  'modbus/*.cpp' 'protocol/*.cpp' 'device/*.cpp' 'tags/*.cpp' 'tools/*.cpp' |
  /usr/bin/python3 -c '
import json, os, sys
built = {os.path.realpath(e["file"]) for e in json.load(open(sys.argv[1]))}
for line in sys.stdin:
    f = line.strip()
    if os.path.realpath(f) in built:
        print(f)
' "$db")
echo "--- clang-tidy: ${#sources[@]} files"
if ! printf '%s\n' "${sources[@]}" |
    xargs -P "$(nproc 2>/dev/null || echo 2)" -n 4 clang-tidy -p build/default --quiet 2>/dev/null; then
  status=1
fi
exit $status
