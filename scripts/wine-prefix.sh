#!/usr/bin/env bash
# Prepares the wine prefix that runs the Windows build's programs: created once, and COM ports
# mapped to pseudo-terminal links in LINK_DIR (the wine registry's Ports key; a plain link in
# dosdevices would open but not be listed as a port). Stops the prefix's wineserver so that the
# next one reads the mapping.
#   WINEPREFIX=... scripts/wine-prefix.sh LINK_DIR COM21 COM22 ...
# COM1 is left alone: wineboot maps it to the host's first serial device.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the prefix}"
export WINEDEBUG=${WINEDEBUG:--all}
[ $# -ge 2 ] || { echo "usage: $0 LINK_DIR COMn..." >&2; exit 2; }
link_dir=$(realpath -m "$1")
shift
mkdir -p "$link_dir"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
fi
for port in "$@"; do
  lower=$(echo "$port" | tr 'A-Z' 'a-z')
  wine reg add 'HKLM\Software\Wine\Ports' /v "$port" /t REG_SZ /d "$link_dir/$lower" /f >/dev/null 2>&1
done
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
