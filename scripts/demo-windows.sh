#!/usr/bin/env bash
# The main job on the Windows build, under Wine: set-up if needed, build the windows preset, make
# a (64-bit) Wine prefix with the simulated FPUSB driver of the 64-bit build, then run the 32-bit
# fpsensor.exe calibrate and capture through the DLL and the driver into an image file, and say
# where it is and its quality.
# Usage: scripts/demo-windows.sh [IMAGE]   (.png or .pgm; default build/windows/demo/fingerprint.png)
# Also reached as: scripts/demo.sh --windows [IMAGE]
set -euo pipefail
# A path given is the caller's, relative to where they are, not to the repository.
out=$(realpath -m "${1:-$(dirname "$0")/../build/windows/demo/fingerprint.png}")
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
cmake --preset windows >/dev/null
# fpsim_driver64: the driver 64-bit Windows loads, from build/windows64.
cmake --build --preset windows --target fpsensor_tool fpsim_tool fpsim_driver64

case "$out" in
  *.png) ext=png ;;
  *.pgm) ext=pgm ;;
  *) echo "demo: the image must be a .png or .pgm file" >&2; exit 64 ;;
esac
mkdir -p "$(dirname "$out")"
prefix=$root/build/windows/wineprefix-demo
# shellcheck source=cmake/wine-prefix.sh
. cmake/wine-prefix.sh
wine_prefix_env "$prefix"
# The driver keeps its state across Wine sessions; one server kept for the demo only saves the
# start-ups between its steps, and is ended after.
trap 'wineserver -k 2>/dev/null || true' EXIT
FPSIM_PERSIST=1 bash scripts/wine-driver.sh "$prefix" </dev/null
fpsim=build/windows/sim/driver/fpsim.exe
tool=build/windows/tools/fpsensor.exe
quiet() { grep -v -e ':err:' -e ':fixme:' || true; }

# The driver draws the synthetic finger itself: put it on the sensor.
wine "$fpsim" finger 0 on 2>&1 | quiet
wine "$tool" calibrate 2>&1 | quiet
report=$(wine "$tool" capture --out "C:\\fingerprint.$ext" 2>&1 | quiet)
echo "$report"
cp "$prefix/drive_c/fingerprint.$ext" "$out"
quality=$(sed -n 's/^quality: //p' <<<"$report")
echo "demo: fingerprint image in $out (through fpsensor.dll and the simulated driver under Wine)," \
  "quality $quality"
