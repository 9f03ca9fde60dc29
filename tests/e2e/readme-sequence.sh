#!/usr/bin/env bash
# The README's sequence for Windows developers without the sensor, with the Wine session ended
# between its steps, as a pause of more than a few seconds ends it: the driver is unloaded with
# the session's last process and started again by the next, and must come back with its sensors
# and their state (the finger put on stays on). Then fpsim's records for sensors that are not
# attached fail and say so. It runs in the end-to-end fixture's prefix: it ends the fixture's
# Wine server first and leaves the prefix as the fixture's set-up does.
# Usage: readme-sequence.sh PREFIX BUILD-DIR DRIVER-BUILD-DIR
# (the programs of BUILD-DIR, the driver of the 64-bit DRIVER-BUILD-DIR, see scripts/wine-driver.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$1
build=$2
driver_build=$3
fpsim=$build/sim/driver/fpsim.exe
tool=$build/tools/fpsensor.exe
# shellcheck source=cmake/wine-prefix.sh
. "$root/cmake/wine-prefix.sh"
wine_prefix_env "$prefix"
# The program on the loader of its machine.
wine() { wine_run "$@"; }
quiet() { grep -v -e ':err:' -e ':fixme:' || true; }
fail() {
  echo "readme-sequence: $*" >&2
  exit 1
}
# Every step ends with the session: `wineserver -w` returns once the server has gone.
pause() { wineserver -w; }

wineserver -k 2>/dev/null || true  # the fixture's server, or one a failed run left
# Whatever happens, the fixture's prefix is left as its set-up leaves it.
trap 'FPSIM_PERSIST=1 bash "$root/scripts/wine-driver.sh" "$prefix" "$driver_build" </dev/null >/dev/null 2>&1 || true' EXIT
bash "$root/scripts/wine-driver.sh" "$prefix" "$driver_build" </dev/null 2>&1 | quiet
pause
wine "$fpsim" finger 0 on 2>&1 | quiet
pause
state=$(wine "$fpsim" state 0 2>&1 | quiet)
[[ $state == *"finger on"* ]] || fail "the finger did not stay on: $state"
rm -f "$prefix/drive_c/readme.png"
wine "$tool" calibrate 2>&1 | quiet
pause
report=$(wine "$tool" capture --out 'C:\readme.png' 2>&1 | quiet)
echo "$report"
[[ $report == *"quality: "* ]] || fail "no capture: $report"
[ -s "$prefix/drive_c/readme.png" ] || fail "no image written"

status=0
said=$(wine "$fpsim" detach 8 2>&1) || status=$?
[[ $said == *"no sensor is attached at index 8"* ]] || fail "detach 8 said: $said"
[ "$status" -eq 1 ] || fail "detach 8 exited with $status"
status=0
wine "$fpsim" finger 5 on >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "finger 5 on exited with $status"
echo "readme-sequence: the driver kept its sensor and finger across four Wine sessions"
