#!/usr/bin/env bash
# The Windows program with --simulate: the DLL's simulated sensor, asked for through
# FPSENSOR_SIMULATOR. Usage: check_simulator.sh WORK_DIR [EMULATOR...] PROGRAM
set -uo pipefail
work=$1
shift
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# info --json is JSON, read by a real parser when one is at hand.
json=$("$@" --simulate info --json | tr -d '\r')
status=$?
[ $status -eq 0 ] || fail "info --json: status $status"
if command -v python3 >/dev/null 2>&1; then
  python3 -c 'import json, sys
d = json.loads(sys.argv[1])
assert d["sensorInfoEx"]["storedText"] == "SIMULATED", d
assert d["sensorInfo"]["width"] == 260 and d["sensorInfo"]["height"] == 300, d' "$json" ||
    fail "info --json: $json"
else
  echo "python3 missing: the JSON is not parsed"
fi

# No finger: the capture times out and leaves no file.
"$@" --simulate --sim-finger off capture --timeout 300 --out none.png >/dev/null 2>&1
status=$?
[ $status -eq 54 ] || fail "capture without a finger: status $status, want 54"
[ ! -e none.png ] || fail "capture without a finger left none.png"

# Calibrated, the default capture writes a PNG.
"$@" --simulate calibrate >/dev/null 2>&1 || fail "calibrate"
"$@" --simulate capture --out print.png >/dev/null 2>&1 || fail "capture after calibrate"
[ "$(head -c 8 print.png | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  fail "print.png is not a PNG"

# A file that cannot be written is reported with the system's reason.
err=$("$@" --simulate capture --out missing/print.png 2>&1 >/dev/null)
status=$?
[ $status -eq 74 ] || fail "unwritable file: status $status, want 74"
grep -q "cannot write missing/print.png: ." <<<"$err" || fail "unwritable file: $err"
[ $failed -eq 0 ] && echo "ok"
exit $failed
