#!/usr/bin/env bash
# Checks a program's bash completion against its --help: the completion offers exactly the
# options --help lists, and completes them from a prefix; for dravolin-cli also the tag names of
# --list after --set and --tags.
#   check-completion.sh PROGRAM COMPLETION-FILE
set -euo pipefail
program=$1
file=$2
name=$(basename "$program")
fail() {
  echo "$(basename "$file"): $*" >&2
  exit 1
}

# The options of --help, extracted as check-options.sh does.
help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --help)
helped=$(grep -oE '(^|[[:space:],\[|])(--?[A-Za-z][A-Za-z0-9-]*|/OCD)' <<<"$help" | sed -E 's/^[[:space:],\[|]//' |
  sort -u)

# Completes the words given, as bash does for the last of them; prints the candidates.
complete_words() {
  bash -c '
    source "$1"
    fn=$(complete -p "$2" | sed -E "s/.* -F ([^ ]+) .*/\1/")
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    prev=""
    [ $COMP_CWORD -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
    "$fn" "$PROGRAM" "${COMP_WORDS[COMP_CWORD]}" "$prev"
    printf "%s\n" "${COMPREPLY[@]}"
  ' _ "$file" "$name" "$@"
}
export PROGRAM=$program

# Options start with "-"; the panel's over-current switch is completed from "/".
offered=$( (complete_words "$name" "-"; if grep -qx /OCD <<<"$helped"; then complete_words "$name" "/O"; fi) | sort -u)
[ "$helped" = "$offered" ] || fail "offers other options than $name --help:
$(diff <(echo "$helped") <(echo "$offered") || true)"
[ "$(complete_words "$name" "--vers")" = "--version" ] || fail "does not complete --vers to --version"

if [ "$name" = dravolin-cli ]; then
  got=$(complete_words "$name" --set PosM | sort | tr '\n' ' ')
  [ "$got" = "PosMark= PosMot= " ] || fail "--set PosM completes to '$got'"
  got=$(complete_words "$name" --tags X1,Y1 | sort | tr '\n' ' ')
  [ "$got" = "X1,Y1 X1,Y10 X1,Y11 X1,Y12 X1,Y13 X1,Y14 X1,Y15 X1,Y16 " ] || fail "--tags X1,Y1 completes to '$got'"
  got=$(complete_words "$name" --parity e)
  [ "$got" = even ] || fail "--parity e completes to '$got'"
fi
echo "$(basename "$file"): the options of --help ($(wc -w <<<"$helped")), completed from a prefix"
