#!/usr/bin/env bash
# Runs a Windows program under Wine on a private virtual X display. Every Wine process of the
# prefix must belong to that display: one started without it (a prefix's first set-up, say) and
# still running would keep windows from being made, and one outliving the display would lose it.
# So the display is taken only once the prefix's Wine server has ended, and kept until it ends.
# Usage: with-display.sh WINE_RUN PREFIX PROGRAM [ARGS...]   (WINE_RUN: cmake/wine-run.sh)
set -euo pipefail
prefix=$2
if [ -d "$prefix" ]; then
  WINEPREFIX=$prefix wineserver -w || true
fi
exec xvfb-run -a -s '-screen 0 1024x768x24' bash -c '
  wine_run=$0 prefix=$1
  if [ ! -f "$prefix/.fpsensor-unmanaged" ]; then
    # Without a window manager Wine waits about 2 s for one on every window it destroys, unless
    # its windows are unmanaged.
    key="HKCU\\Software\\Wine\\X11 Driver"
    "$wine_run" "$prefix" reg add "$key" /v Managed /d N /f >/dev/null
    "$wine_run" "$prefix" reg add "$key" /v Decorated /d N /f >/dev/null
    touch "$prefix/.fpsensor-unmanaged"
  fi
  rc=0
  "$wine_run" "$@" || rc=$?
  WINEPREFIX=$prefix wineserver -w || true
  exit $rc' "$@"
