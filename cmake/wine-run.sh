#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine in the given private prefix, creating the prefix
# on first use. Usage: wine-run.sh PREFIX PROGRAM [ARGS...]
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$(dirname "$prefix")"
(
  # Parallel test runs share one prefix: only the first creates it.
  flock 9
  if [ ! -f "$prefix/.fpsensor-ready" ]; then
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
    touch "$prefix/.fpsensor-ready"
  fi
) 9>"$prefix.lock"
exec wine "$@"
