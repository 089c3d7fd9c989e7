#!/usr/bin/env bash
# Every name a document puts in backticks still exists in the tree: a path or file name (globs
# with *), a CMake target, a program, or an identifier of the sources (each part of A::B, a
# trailing () and a leading ~ aside; Foo* as a prefix). Options (-x, --x) and snippets with
# spaces or other punctuation are left out.
#   tests/docs/check-names.sh SOURCE_DIR DOC...
set -euo pipefail
src=$1
shift
cd "$src"

# The tree's files and folders (relative, folders with a trailing /), and the words of its
# sources, scripts and build files.
paths=$(git ls-files 2>/dev/null || find . -path ./build -prune -o -path ./.git -prune -o -type f -print | sed 's|^\./||')
dirs=$(printf '%s\n' "$paths" | awk -F/ '{d=""; for (i = 1; i < NF; i++) { d = d $i "/"; print d }}' | sort -u)
all=$(printf '%s\n%s\n' "$paths" "$dirs")
words=$(printf '%s\n' "$paths" | grep -E '\.(h|cpp|in|cmake|sh)$|CMakeLists\.txt$|^packaging/|^tools/' |
  xargs -d '\n' cat 2>/dev/null | grep -aoE '[A-Za-z_~][A-Za-z0-9_:~-]*' | tr ':' '\n' | grep -v '^$' | sort -u)

# (Here-strings, not pipes: grep -q ends early, which pipefail would count as a failure.)
have_word() { grep -qxF -- "$1" <<<"$words"; }
have_prefix() { grep -q -- "^$1" <<<"$words"; }
# A glob with * against the paths (with a /) or the file names (without).
have_path() {
  local re
  re=$(printf '%s' "$1" | sed -e 's/[.[\^$+?(){}|]/\\&/g' -e 's/\*/[^\/]*/g')
  if [[ "$1" == */* ]]; then
    grep -qE -- "^$re/?\$" <<<"$all"
  else
    grep -qE -- "(^|/)$re/?\$" <<<"$all"
  fi
}

missing=0
for doc in "$@"; do
  while IFS= read -r name; do
    case "$name" in
      -* | *' '* | '') continue ;;
    esac
    ok=1
    if [[ "$name" == */* || "$name" =~ \.[A-Za-z*]+$ || "$name" == .* ]]; then
      have_path "$name" || ok=0
    elif [[ "$name" =~ ^[A-Za-z_~][A-Za-z0-9_:~*-]*(\(\))?$ ]]; then
      base=${name%()}
      IFS=':' read -r -a parts <<<"${base//::/:}"
      for p in "${parts[@]}"; do
        p=${p#\~}
        [ -n "$p" ] || continue
        if [[ "$p" == *'*' ]]; then have_prefix "${p%\*}" || ok=0
        else have_word "$p" || ok=0
        fi
      done
    else
      continue  # a snippet: find_package(...), flags
    fi
    if [ "$ok" = 0 ]; then
      echo "$doc: \`$name\` is not in the tree"
      missing=1
    fi
  done < <(grep -oE '`[^`]+`' "$doc" | tr -d '`' | sort -u)
done
exit $missing
