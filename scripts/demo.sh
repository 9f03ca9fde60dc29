#!/usr/bin/env bash
# The main job: set-up if needed, build the Linux preset's command-line tool, then capture one
# fingerprint from the simulated sensor into an image file and say where it is and its quality.
# Usage: scripts/demo.sh [IMAGE]   (IMAGE ends in .png or .pgm; default build/linux/demo/fingerprint.png)
#        scripts/demo.sh --windows [IMAGE]   the same through fpsensor.dll and the simulated
#                                            driver under Wine (scripts/demo-windows.sh)
set -euo pipefail
if [ "${1:-}" = --windows ]; then
  shift
  exec bash "$(dirname "$0")/demo-windows.sh" "$@"
fi
# A path given is the caller's, relative to where they are, not to the repository.
out=$(realpath -m "${1:-$(dirname "$0")/../build/linux/demo/fingerprint.png}")
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target fpsensor_tool

tool=build/linux/tools/fpsensor
mkdir -p "$(dirname "$out")"

# At the library's default exposure the simulated image is nearly white, below the capture's
# quality threshold: calibrate first (kept in the per-user settings directory).
"$tool" calibrate --simulate
report=$("$tool" capture --simulate --out "$out")
echo "$report"
quality=$(sed -n 's/^quality: //p' <<<"$report")
echo "demo: fingerprint image in $out, quality $quality"
