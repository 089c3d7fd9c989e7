#!/usr/bin/env bash
# A line of two linked pseudo-terminals for the Windows serial tests under wine: socat joins them
# and names their ends by the two links, which the wine prefix maps to COM ports
# (scripts/wine-prefix.sh).
#   scripts/pty-pair.sh start LINK_A LINK_B   starts socat, returns once both links exist
#   scripts/pty-pair.sh stop LINK_A LINK_B    stops the socat that start started
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 start|stop LINK_A LINK_B" >&2; exit 2; }
action=$1 a=$2 b=$3
pidfile="$a.pid"

stop() {
  if [ -f "$pidfile" ]; then
    kill "$(cat "$pidfile")" 2>/dev/null || true
    rm -f "$pidfile"
  fi
  rm -f "$a" "$b"
}

case "$action" in
  start)
    stop
    mkdir -p "$(dirname "$a")" "$(dirname "$b")"
    # Detached, with no descriptor of the caller's: ctest does not wait for it.
    setsid socat pty,raw,echo=0,link="$a" pty,raw,echo=0,link="$b" </dev/null >/dev/null 2>&1 &
    echo $! >"$pidfile"
    for _ in $(seq 1 200); do
      [ -e "$a" ] && [ -e "$b" ] && exit 0
      sleep 0.05
    done
    echo "pty-pair: socat did not create $a and $b" >&2
    stop
    exit 1
    ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop LINK_A LINK_B" >&2; exit 2 ;;
esac
