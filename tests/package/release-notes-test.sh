#!/usr/bin/env bash
# Checks that the three lists of releases agree with each other and with the project's version:
#   NEWS.md                          "## [VERSION] - DATE", newest first
#   the package changelog            "dravolin-panel (VERSION) ..." entries, newest first
#   the AppStream metadata           <release version="VERSION" date="DATE">, newest first
# The newest entry of each is this project's version and release date, every release is in all
# three, and each release in the metadata has a description. The package file names and the
# find_package(Dravolin X.Y) requests in the documents and the example name this version too. The generated changelog and metadata
# are also checked with dpkg-parsechangelog and appstreamcli where those are installed (the
# package check always has them).
#   release-notes-test.sh SOURCE_DIR BUILD_DIR VERSION RELEASE_DATE [--no-metainfo]
set -euo pipefail
src=$1
build=$2
version=$3
date=$4
with_metainfo=1
[ "${5:-}" = "--no-metainfo" ] && with_metainfo=0

fail() {
  echo "release-notes-test: $*" >&2
  exit 1
}

news=$src/NEWS.md
changelog=$build/packaging/changelog
metainfo=$(find "$build/packaging" -maxdepth 1 -name '*.metainfo.xml' | head -n 1)
[ -f "$news" ] || fail "$news is missing"
[ -f "$changelog" ] || fail "$changelog is missing"

news_versions=$(sed -nE 's/^## \[([^]]+)\].*/\1/p' "$news")
changelog_versions=$(sed -nE 's/^dravolin-panel \(([^)]+)\).*/\1/p' "$changelog")
[ -n "$news_versions" ] || fail "NEWS.md has no '## [VERSION] - DATE' section"

# The newest entries are this release.
first_news=$(grep -m1 -E '^## \[' "$news")
[ "$first_news" = "## [$version] - $date" ] ||
  fail "NEWS.md begins with '$first_news', expected '## [$version] - $date'"
[ "$(head -n 1 <<<"$changelog_versions")" = "$version" ] ||
  fail "the package changelog's newest entry is $(head -n 1 <<<"$changelog_versions"), expected $version"
changelog_date=$(grep -m1 -E '^ -- ' "$changelog" | sed -E 's/.*>  //')
[ "$(date -u -d "$changelog_date" +%F)" = "$date" ] ||
  fail "the package changelog's newest entry is dated '$changelog_date', expected $date"
[ "$news_versions" = "$changelog_versions" ] ||
  fail "NEWS.md lists $(tr '\n' ' ' <<<"$news_versions")but the package changelog $(tr '\n' ' ' <<<"$changelog_versions")"
if command -v dpkg-parsechangelog >/dev/null; then
  parsed=$(dpkg-parsechangelog -l "$changelog" -S Version) || fail "dpkg-parsechangelog refuses the changelog"
  [ "$parsed" = "$version" ] || fail "dpkg-parsechangelog reads version $parsed, expected $version"
fi
echo "ok: NEWS.md and the package changelog list $(tr '\n' ' ' <<<"$news_versions")newest $version of $date"

if [ $with_metainfo -eq 1 ]; then
  [ -n "$metainfo" ] || fail "no AppStream metadata in $build/packaging"
  metainfo_releases=$(sed -nE 's/.*<release version="([^"]+)" date="([^"]+)".*/\1 \2/p' "$metainfo")
  [ "$(head -n 1 <<<"$metainfo_releases")" = "$version $date" ] ||
    fail "the AppStream metadata's newest release is '$(head -n 1 <<<"$metainfo_releases")', expected '$version $date'"
  [ "$(cut -d' ' -f1 <<<"$metainfo_releases")" = "$news_versions" ] ||
    fail "the AppStream metadata lists $(cut -d' ' -f1 <<<"$metainfo_releases" | tr '\n' ' ')but NEWS.md $(tr '\n' ' ' <<<"$news_versions")"
  releases=$(grep -c '<release ' "$metainfo")
  described=$(grep -c '<description>' "$metainfo")
  # One description for the component, one for each release.
  [ "$described" -eq $((releases + 1)) ] || fail "a release in the AppStream metadata has no description"
  if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net --pedantic "$metainfo" >&2 || fail "appstreamcli refuses $metainfo"
  fi
  echo "ok: the AppStream metadata lists the same releases, each with a description"
fi

# Versions written into documents by hand.
files=(README.md docs/user-guide.md docs/README.user.md examples/consumer/CMakeLists.txt cmake/DravolinConfig.cmake.in)
stale=$(grep -nE '(dravolin-panel|libdravolin-dev)_[0-9][0-9.]*_|find_package\(Dravolin [0-9]' "${files[@]/#/$src/}" |
  grep -vF -e "_${version}_" -e "Dravolin ${version} " || true)
[ -z "$stale" ] || fail "another version than $version named in:
$stale"
echo "ok: the documents and the example name version $version"
