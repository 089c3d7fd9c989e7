#!/usr/bin/env bash
# Checks an installation of the product as a user meets it, from a folder of the user's own:
#   - every program answers --version with the project's version;
#   - the installed panel, drawn off screen, opens the installed simulator through a relative path
#     and writes its picture, once it shows the simulator's values, to a relative path, which lands
#     in the current directory;
#   - the installed documents are for users and complete: every relative link in them resolves
#     inside the installation, and the README speaks of the installed programs, not of the
#     source tree's scripts and presets;
#   - the example project shipped with the engine (examples/consumer) finds the engine with
#     find_package(Dravolin), builds, and reads a register that the simulator was told to hold.
#
#   installed-check.sh PREFIX VERSION [--no-panel]
#
# PREFIX is /usr for the Debian package, or a scratch prefix of `cmake --install`. The consumer is
# configured with the environment's CXX, CXXFLAGS and LDFLAGS. Everything started here is stopped
# on exit.
set -euo pipefail
# The simulator's helpers come from the source tree this script is in; the programs under test
# come from PREFIX.
. "$(cd "$(dirname "$0")/../.." && pwd)/scripts/sim-lib.sh"
prefix=$1
version=$2
with_panel=1
[ "${3:-}" = "--no-panel" ] && with_panel=0

work=$(mktemp -d /tmp/dravolin-installed.XXXXXX)
cleanup() {
  sim_stop
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
fail() {
  echo "installed-check: $*" >&2
  exit 1
}

programs=(dravolin-cli dravolin-sim)
[ $with_panel -eq 1 ] && programs+=(dravolin-panel)
for p in "${programs[@]}"; do
  [ -x "$prefix/bin/$p" ] || fail "$prefix/bin/$p is not installed"
  got=$(cd / && env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/$p" --version)
  [ "$got" = "$p $version" ] || fail "$p --version printed '$got', expected '$p $version'"
  echo "ok: $p --version -> $got (run from /)"
done

# The documents: links that resolve, and a README for users.
docs=0
while IFS= read -r -d '' md; do
  docs=$((docs + 1))
  dir=$(dirname "$md")
  # Markdown links and images: ](target) with an optional "#anchor"; web and mail links aside.
  while IFS= read -r target; do
    case "$target" in http://* | https://* | mailto:* | "#"*) continue ;; esac
    file=${target%%#*}
    [ -e "$dir/$file" ] || fail "${md#"$prefix"/} links '$target', which is not installed"
  done < <(grep -oE '\]\([^)[:space:]]+\)' "$md" | sed -E 's/^\]\((.*)\)$/\1/')
done < <(find "$prefix/share/doc/dravolin-panel" "$prefix/share/doc/libdravolin-dev" -name '*.md' -print0 2>/dev/null)
[ "$docs" -ge 5 ] || fail "only $docs Markdown documents are installed"
for f in README.md user-guide.md dravolin-cli.md register-map.md NEWS.md; do
  [ -f "$prefix/share/doc/dravolin-panel/$f" ] || fail "share/doc/dravolin-panel/$f is not installed"
done
if grep -nE '\./run|\./test|cmake --preset|CMakePresets' "$prefix/share/doc/dravolin-panel/README.md" >&2; then
  fail "the installed README speaks of the source tree's scripts and presets"
fi
echo "ok: $docs installed documents, every relative link resolves, the README is for users"

mkdir "$work/user"
cd "$work/user"
started=0
sim_wait=30 sim_start "$prefix/bin/dravolin-sim" "$work" m3 --control control.sock || started=$?
[ $started -ne 1 ] || fail "the simulator ended: $(cat "$work/sim.err")"
[ $started -ne 2 ] || fail "the simulator did not come up within 30 s"
control() {
  local answer
  answer=$(sim_command control.sock "$1") || fail "simulator: $1: $answer"
}

if [ $with_panel -eq 1 ]; then
  control "set pos mot 123456"
  QT_QPA_PLATFORM=offscreen "$prefix/bin/dravolin-panel" --open m3 --screenshot panel.png \
    --screenshot-delay 60000 2>"$work/panel.err" ||
    fail "the installed panel did not show the simulator's values: $(cat "$work/panel.err")"
  [ -s "$work/user/panel.png" ] || fail "panel.png was not written into the current directory"
  echo "ok: the installed panel read every register block of the simulator and wrote ./panel.png"
fi

# A user's project: configure, build and run it against the simulator.
control "set hr 93 4321 765"
example=$prefix/share/doc/libdravolin-dev/examples/consumer
[ -f "$example/CMakeLists.txt" ] || fail "the example project is not installed in ${example#"$prefix"/}"
cmake -S "$example" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; fail "the consumer project did not configure"; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log" >&2; fail "the consumer project did not build"; }
read=$("$work/consumer/read-registers" "$PWD/m3" 93 2) || fail "the consumer's read failed"
[ "$read" = "93: 4321 765" ] || fail "the consumer read '$read', expected '93: 4321 765'"
echo "ok: a project using find_package(Dravolin) read '$read' from the simulator"
