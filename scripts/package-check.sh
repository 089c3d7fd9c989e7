#!/usr/bin/env bash
# Builds the Debian packages and checks them as a packager and a technician would. Called by
# .ci/run; needs root for apt-get (as CI has).
#   1. configure checks: BUILD_TESTING=OFF needs no GoogleTest; a missing Qt stops the configure
#      with a message unless DRAVOLIN_WITH_GUI=OFF;
#   2. the package build (preset "package": /usr, no tests) in a build folder of its own, so that
#      Debian's build flags (hardening) reach the compiler: CMake reads CFLAGS, CXXFLAGS and
#      LDFLAGS only when it configures a folder for the first time; and cpack;
#   3. the packaged programs are hardened: hardening-check (devscripts) passes, and each imports
#      __stack_chk_fail and fortified _chk functions; lintian (an error fails),
#      desktop-file-validate, appstreamcli validate --no-net, every option of each --help in the
#      packaged manual page and in its bash completion;
#   4. apt-get install ./<file>.deb; from / the programs' --version; the installed panel off screen
#      against the installed simulator; a project of its own on the installed engine
#      (tests/package/installed-check.sh);
#   5. apt-get remove, and the machine's package list as it was before.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

start=$(date +%s)
step() { echo "--- package: $1 ($(( $(date +%s) - start )) s)"; }

scripts/ensure-packages.sh --with-package
version=$(sed -nE 's/^project\(dravolin_panel VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package-check: no project version in CMakeLists.txt" >&2; exit 1; }

scratch=$(mktemp -d /tmp/dravolin-package.XXXXXX)
installed=0
packages=(dravolin-panel libdravolin-dev)
before=$scratch/packages-before
dpkg-query -W -f='${binary:Package} ${Version}\n' | sort >"$before"
cleanup() {
  if [ $installed -eq 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 remove -y -qq "${packages[@]}" >/dev/null ||
      true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT INT TERM

step "configure checks"
# Without GoogleTest and with BUILD_TESTING=OFF: configures, and no test is built.
cmake -S . -B "$scratch/no-tests" -G Ninja -DBUILD_TESTING=OFF -DDRAVOLIN_BENCH=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$scratch/no-tests.log" 2>&1 ||
  { cat "$scratch/no-tests.log" >&2; echo "package-check: BUILD_TESTING=OFF does not configure without GoogleTest" >&2; exit 1; }
if ninja -C "$scratch/no-tests" -t targets all | grep -E '^tests/' >&2 || grep -qi gtest "$scratch/no-tests/build.ninja"; then
  echo "package-check: BUILD_TESTING=OFF still builds tests" >&2
  exit 1
fi
# Without Qt: the configure stops and says what to do, unless the window is turned off.
if cmake -S . -B "$scratch/no-qt" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON >"$scratch/no-qt.log" 2>&1; then
  echo "package-check: a missing Qt did not stop the configure" >&2
  exit 1
fi
grep -q "DRAVOLIN_WITH_GUI=OFF" "$scratch/no-qt.log" ||
  { cat "$scratch/no-qt.log" >&2; echo "package-check: no clear message for a missing Qt" >&2; exit 1; }
cmake -S . -B "$scratch/no-qt" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON -DDRAVOLIN_WITH_GUI=OFF \
  >"$scratch/no-qt.log" 2>&1 ||
  { cat "$scratch/no-qt.log" >&2; echo "package-check: DRAVOLIN_WITH_GUI=OFF does not configure without Qt" >&2; exit 1; }
echo "ok: configures without GoogleTest (no tests) and without Qt (window off); a missing Qt is explained"

step "build and cpack"
# Debian's build flags with every hardening feature Debian offers (hardening=+all adds immediate
# binding to the defaults); CMake reads CXXFLAGS and LDFLAGS, but not CPPFLAGS. A fresh
# folder: in one configured before (build/package after the README's manual steps) CMake would
# keep the flags of that first configure and ignore these.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
export CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
build=$scratch/package
cmake --preset package -B "$build" >/dev/null
grep -q -- "-D_FORTIFY_SOURCE=2" "$build/CMakeCache.txt" ||
  { echo "package-check: Debian's build flags did not reach the configure of $build" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)"
(cd "$build" && cpack -G DEB >/dev/null)
unset CFLAGS CXXFLAGS LDFLAGS DEB_BUILD_MAINT_OPTIONS
debs=()
for p in "${packages[@]}"; do
  deb=$build/${p}_${version}_$(dpkg --print-architecture).deb
  [ -f "$deb" ] || { echo "package-check: $deb was not built" >&2; exit 1; }
  debs+=("$deb")
  echo "== $deb"
  dpkg-deb --field "$deb" Package Version Depends
  dpkg-deb --contents "$deb" | awk '{ print "   " $1 " " $6 }'
done

step "hardening"
tree=$scratch/tree
dpkg-deb --extract "${debs[0]}" "$tree"
for program in "$tree"/usr/bin/*; do
  # PIE, stack protector, fortified functions, read-only relocations, immediate binding. Debian
  # 12's build flags do not ask for control flow integrity (stack clash protection is reported
  # as unknown, which passes).
  hardening-check --quiet --nocfprotection "$program" || {
    hardening-check --nocfprotection "$program" >&2 || true
    echo "package-check: $program is not hardened" >&2
    exit 1
  }
  imports=$(readelf --dyn-syms --wide "$program" | awk '$7 == "UND" { print $8 }')
  grep -q '^__stack_chk_fail' <<<"$imports" ||
    { echo "package-check: $(basename "$program") imports no __stack_chk_fail" >&2; exit 1; }
  chk=$(grep -cE '^__[a-z_]+_chk(@|$)' <<<"$imports" || true)
  [ "$chk" -gt 0 ] || { echo "package-check: $(basename "$program") imports no fortified _chk function" >&2; exit 1; }
  echo "ok: $(basename "$program") is hardened (__stack_chk_fail and $chk _chk functions imported)"
done

step "lintian"
# Errors fail; warnings and the rest are shown.
lintian --fail-on error --info "${debs[@]}"

step "desktop entry, AppStream metadata, manual pages, completion"
desktop-file-validate "$tree"/usr/share/applications/*.desktop
appstreamcli validate --no-net --pedantic "$tree"/usr/share/metainfo/*.metainfo.xml
appstreamcli validate-tree --no-net "$tree"
for p in dravolin-panel dravolin-cli dravolin-sim; do
  gunzip -c "$tree/usr/share/man/man1/$p.1.gz" >"$scratch/$p.1"
  tests/man/check-options.sh "$tree/usr/bin/$p" "$scratch/$p.1"
  tests/man/check-completion.sh "$tree/usr/bin/$p" "$tree/usr/share/bash-completion/completions/$p"
done

step "install, use, remove"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${debs[@]}" >/dev/null
installed=1
# Dependencies that the install brought in are removed with the packages.
dpkg-query -W -f='${binary:Package} ${Version}\n' | sort >"$scratch/packages-installed"
brought=$(comm -13 "$before" "$scratch/packages-installed" | awk '{ print $1 }')
echo "installed: $(echo $brought)"
"$root/tests/package/installed-check.sh" /usr "$version"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 remove -y -qq $brought >/dev/null
installed=0
dpkg-query -W -f='${binary:Package} ${Version}\n' | sort >"$scratch/packages-after"
if ! diff -u "$before" "$scratch/packages-after"; then
  echo "package-check: the package list differs from before the install" >&2
  exit 1
fi
for f in /usr/bin/dravolin-panel /usr/bin/dravolin-cli /usr/bin/dravolin-sim /usr/share/dravolin-panel \
         /usr/lib/*/cmake/Dravolin /usr/include/dravolin; do
  if [ -e "$f" ]; then
    echo "package-check: $f is left after the removal" >&2
    exit 1
  fi
done
echo "ok: installed, used and removed; the machine's packages are as before"
step "done"
