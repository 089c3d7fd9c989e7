#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, only those missing.
#   scripts/ensure-packages.sh [--with-fuzz] [--with-package] [--with-style] [--with-windows]
#     --with-fuzz      also clang and its libFuzzer runtime
#     --with-package   also the tools that build and check the Debian packages
#     --with-style     also clang-format and clang-tidy
#     --with-windows   also the mingw-w64 cross compilers (posix threads) and wine, for the
#                      Windows build (scripts/windows-check.sh)
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ccache
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-serialport-dev qt6-charts-dev libqt6opengl6-dev libgl-dev fonts-liberation
  libmodbus-dev socat nlohmann-json3-dev
  xvfb xauth
  go-md2man
)
for flag in "$@"; do
  case "$flag" in
    --with-fuzz) packages+=(clang libclang-rt-14-dev) ;;
    --with-package) packages+=(dpkg-dev lintian desktop-file-utils appstream devscripts) ;;
    --with-style) packages+=(clang-format clang-tidy) ;;
    --with-windows) packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64) ;;
    *) echo "ensure-packages.sh: unknown flag $flag" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo="sudo"; else
    echo "Packages missing and not root (no sudo): ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
