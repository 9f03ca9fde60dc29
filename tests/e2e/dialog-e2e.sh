#!/usr/bin/env bash
# The dialog test of the end-to-end host, which needs a display: a private virtual X display,
# and a Wine prefix of its own with the simulated driver whose every Wine process belongs to
# that display, its Wine server kept for the run and ended after it.
# Usage: dialog-e2e.sh WINE_RUN PREFIX DRIVER-BUILD-DIR HOST-EXE GTEST-FILTER
# (DRIVER-BUILD-DIR: the 64-bit build whose driver to install, see scripts/wine-driver.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$2
if [ -d "$prefix" ]; then
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
fi
exec xvfb-run -a -s '-screen 0 1024x768x24' bash -c '
  wine_run=$0 prefix=$1 build=$2 host=$3 filter=$4 root=$5
  log=$prefix.setup.log
  if ! FPSIM_PERSIST=1 bash "$root/scripts/wine-driver.sh" "$prefix" "$build" </dev/null \
      >"$log" 2>&1; then
    cat "$log"
    WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    exit 1
  fi
  if [ ! -f "$prefix/.fpsensor-unmanaged" ]; then
    # Without a window manager Wine waits for one on every window it destroys, unless its
    # windows are unmanaged.
    key="HKCU\\Software\\Wine\\X11 Driver"
    "$wine_run" "$prefix" reg add "$key" /v Managed /d N /f >/dev/null 2>&1
    "$wine_run" "$prefix" reg add "$key" /v Decorated /d N /f >/dev/null 2>&1
    touch "$prefix/.fpsensor-unmanaged"
  fi
  rc=0
  "$wine_run" "$prefix" "$host" --gtest_brief=1 "--gtest_filter=$filter" || rc=$?
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  exit $rc' "$1" "$prefix" "$3" "$4" "$5" "$root"
