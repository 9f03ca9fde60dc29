#!/usr/bin/env bash
# Makes a Wine prefix with the simulated FPUSB driver installed (kernel driver, auto start) and
# running, with one sensor attached at index 0 (the synthetic finger). Idempotent: a prefix that
# already has this very driver only gets its sensors reset. Builds nothing: the windows64 preset
# must be built.
# Usage: wine-driver.sh [PREFIX] [BUILD-DIR]
#   PREFIX     default build/windows/wineprefix-driver
#   BUILD-DIR  the 64-bit build whose driver and fpsim.exe to use, default build/windows64
# The prefix is a 64-bit one, as today's Windows is, and like 64-bit Windows it takes only a
# 64-bit kernel driver; 32-bit hosts reach it through WoW64. The driver is installed by the
# 64-bit fpsim.exe: a service that a 32-bit program creates runs in Wine's 32-bit device host,
# which cannot load it.
# With FPSIM_PERSIST=1 it leaves a persistent wineserver running for that prefix, which saves the
# driver's start-up at each later program (its sensors and their state outlive the server anyway,
# in its service's registry key); stop it with: WINEPREFIX=PREFIX wineserver -k
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(realpath -m "${1:-$root/build/windows/wineprefix-driver}")
build=$(realpath -m "${2:-$root/build/windows64}")
sys=$build/sim/driver/fpsim.sys
tool=$build/sim/driver/fpsim.exe
for f in "$sys" "$tool"; do
  if [ ! -f "$f" ]; then
    echo "wine-driver: $f is missing; build the windows64 preset first" >&2
    exit 1
  fi
done
# shellcheck source=cmake/wine-prefix.sh
. "$root/cmake/wine-prefix.sh"
for f in "$sys" "$tool"; do
  if ! wine_is_pe64 "$f"; then
    echo "wine-driver: $f is not a 64-bit image; 64-bit Windows loads only 64-bit kernel" \
      "drivers: use the windows64 build's" >&2
    exit 1
  fi
done
wine_prefix_env "$prefix"
wine_prefix_ready "$prefix"
# The service as the registry file has it (saved when the last Wine server of the prefix ended,
# which every change below waits for).
service_values() {
  awk '/^\[/ { on = ($1 == "[System\\\\CurrentControlSet\\\\Services\\\\fpsim]") } on' \
    "$prefix/system.reg"
}
registered() { [ -n "$(service_values)" ]; }
# Wine marks the service of a 32-bit creator, and starts it in the 32-bit device host.
wow64_service() { service_values | grep -q '^"WOW64"='; }
installed=$prefix/drive_c/windows/system32/drivers/fpsim.sys
if ! cmp -s "$sys" "$installed" || ! registered || wow64_service; then
  if registered; then
    wine_run "$tool" remove
    wineserver -w
  fi
  cp "$sys" "$installed"
  wine_run "$tool" install 'C:\windows\system32\drivers\fpsim.sys'
  wineserver -w
fi
if [ "${FPSIM_PERSIST:-0}" = 1 ]; then
  wineserver -p
fi
# A fresh session starts the driver with sensor 0 attached (the synthetic finger, lifted); an old
# one may hold other state.
wine_run "$tool" reset >/dev/null
wine_run "$tool" attach 0 --finger
