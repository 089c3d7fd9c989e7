#!/usr/bin/env bash
# Checks that a manual page documents every option that the program's --help lists.
#   check-options.sh PROGRAM MANPAGE(roff)
# Options are the words of --help that start with "-" (-h, --port, ...) or are "/OCD". A page
# documents an option when the word stands in the heading of one of its tagged paragraphs (the
# line after ".TP", where each option is described), after roff's escapes are undone.
set -euo pipefail
program=$1
page=$2

help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --help)
mapfile -t options < <(grep -oE '(^|[[:space:],\[|])(--?[A-Za-z][A-Za-z0-9-]*|/OCD)' <<<"$help" \
                         | sed -E 's/^[[:space:],\[|]//' | sort -u)
if [ "${#options[@]}" -lt 2 ]; then
  echo "$program --help lists no options: ${options[*]:-none}" >&2
  exit 1
fi

# The headings of the page's tagged paragraphs, with font changes and escaped hyphens undone.
text=$(awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }' "$page" \
         | sed -E 's/\\f[BIRP]//g; s/\\f\(..//g; s/\\-/-/g; s/\\e/\\/g')
missing=()
for o in "${options[@]}"; do
  grep -qE "(^|[^A-Za-z0-9-])${o}([^A-Za-z0-9-]|$)" <<<"$text" || missing+=("$o")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "$(basename "$page") lacks options of $(basename "$program") --help: ${missing[*]}" >&2
  exit 1
fi
echo "$(basename "$page"): all ${#options[@]} options of --help documented (${options[*]})"
