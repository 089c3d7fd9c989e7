#!/usr/bin/env bash
# Installs a build tree into a scratch prefix and checks the result as installed-check.sh does;
# also that only the product is installed (no test or benchmark).
#   install-tree-test.sh BUILD_DIR VERSION [--no-panel]
set -euo pipefail
build=$1
version=$2
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d /tmp/dravolin-prefix.XXXXXX)
trap 'rm -rf "$prefix"' EXIT INT TERM

cmake --install "$build" --prefix "$prefix" >/dev/null
unexpected=$(cd "$prefix" && find . -type f | grep -Ei 'test|bench|fuzz|gtest|gmock' || true)
if [ -n "$unexpected" ]; then
  echo "install-tree-test: files of tests or benchmarks installed:" >&2
  echo "$unexpected" >&2
  exit 1
fi
"$here/installed-check.sh" "$prefix" "$version" "${3:-}"
