#!/usr/bin/env bash
# Builds what the Windows (mingw-w64) build needs from Debian's sources into one prefix, once:
# googletest and gmock from the googletest package's sources, and a copy of nlohmann-json's
# headers with its CMake package (the host's package points at /usr/include, where the cross
# compiler would pick up glibc's headers).
#   scripts/mingw-deps.sh [PREFIX]      (default build/mingw-deps)
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$(realpath -m "${1:-build/mingw-deps}")
stamp="$prefix/.complete"
[ -f "$stamp" ] && exit 0

toolchain=$PWD/cmake/mingw-w64-x86_64.cmake
work="$prefix.work"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"

echo "mingw-deps: googletest from /usr/src/googletest"
cmake -S /usr/src/googletest -B "$work/googletest" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF >/dev/null
cmake --build "$work/googletest" -j "$(nproc)"
cmake --install "$work/googletest" >/dev/null

echo "mingw-deps: nlohmann-json headers"
mkdir -p "$prefix/include" "$prefix/share/cmake"
cp -r /usr/include/nlohmann "$prefix/include/"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

rm -rf "$work"
touch "$stamp"
