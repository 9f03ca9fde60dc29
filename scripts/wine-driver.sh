#!/usr/bin/env bash
# Makes a Wine prefix with the simulated FPUSB driver installed (kernel driver, auto start) and
# running, with one sensor attached at index 0 (the synthetic finger). Idempotent: a prefix that
# already has this very driver only gets its sensors reset. Builds nothing: the windows preset
# must be built.
# Usage: wine-driver.sh [PREFIX] [BUILD-DIR]
#   PREFIX     default build/windows/wineprefix-driver
#   BUILD-DIR  default build/windows
# With FPSIM_PERSIST=1 it leaves a persistent wineserver running for that prefix, which saves the
# driver's start-up at each later program (its sensors and their state outlive the server anyway,
# in its service's registry key); stop it with: WINEPREFIX=PREFIX wineserver -k
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(realpath -m "${1:-$root/build/windows/wineprefix-driver}")
build=$(realpath -m "${2:-$root/build/windows}")
sys=$build/sim/driver/fpsim.sys
tool=$build/sim/driver/fpsim.exe
for f in "$sys" "$tool"; do
  if [ ! -f "$f" ]; then
    echo "wine-driver: $f is missing; build the windows preset first" >&2
    exit 1
  fi
done
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$(dirname "$prefix")"
(
  # The same lock as cmake/wine-run.sh: only the first creates the prefix. Held in a subshell
  # only, so that no Wine process that outlives this script keeps it.
  flock 9
  if [ ! -f "$prefix/.fpsensor-ready" ]; then
    echo "wine-driver: creating the Wine prefix $prefix"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
    touch "$prefix/.fpsensor-ready"
  fi
) 9>"$prefix.lock"
installed=$prefix/drive_c/windows/system32/drivers/fpsim.sys
if ! cmp -s "$sys" "$installed" || ! grep -q 'Services\\\\fpsim\]' "$prefix/system.reg"; then
  if grep -q 'Services\\\\fpsim\]' "$prefix/system.reg"; then
    wine "$tool" remove
    wineserver -w
  fi
  cp "$sys" "$installed"
  wine "$tool" install 'C:\windows\system32\drivers\fpsim.sys'
  wineserver -w
fi
if [ "${FPSIM_PERSIST:-0}" = 1 ]; then
  wineserver -p
fi
# A fresh session starts the driver with sensor 0 attached (the synthetic finger, lifted); an old
# one may hold other state.
wine "$tool" reset >/dev/null
wine "$tool" attach 0 --finger
