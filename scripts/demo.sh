#!/usr/bin/env bash
# The main job: set-up if needed, build the Linux preset's command-line tool, then capture one
# fingerprint from the simulated sensor into an image file and say where it is and its quality.
# Usage: scripts/demo.sh [IMAGE]   (IMAGE ends in .png or .pgm; default build/linux/demo/fingerprint.png)
#        scripts/demo.sh --windows [IMAGE]   the same through fpsensor.dll and the simulated
#                                            driver under Wine (scripts/demo-windows.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --windows ]; then
  shift
  exec bash scripts/demo-windows.sh "$@"
fi

bash scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target fpsensor_tool

tool=build/linux/tools/fpsensor
out=${1:-build/linux/demo/fingerprint.png}
mkdir -p "$(dirname "$out")"

# At the library's default exposure the simulated image is nearly white, below the capture's
# quality threshold: calibrate first (kept in the per-user settings directory).
"$tool" calibrate --simulate
report=$("$tool" capture --simulate --out "$out")
echo "$report"
quality=$(sed -n 's/^quality: //p' <<<"$report")
echo "demo: fingerprint image in $(realpath "$out"), quality $quality"
