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

# The help offers what this platform has: the simulator, not the Linux settings directory.
help=$("$@" --help | tr -d '\r')
grep -q -- "--simulate" <<<"$help" || fail "--help lacks --simulate"
! grep -q -e "--settings-dir" -e "XDG_STATE_HOME" <<<"$help" || fail "--help offers Linux options"

# --system is accepted as on Linux: the Windows directory is machine-wide, so it is the one file.
"$@" --simulate --system set --contrast 25 >/dev/null 2>&1 || fail "set --system"
got=$("$@" --simulate get | tr -d '\r')
grep -qx 'contrast: 25' <<<"$got" || fail "--system chose another file: $got"
"$@" --simulate set --contrast 20 >/dev/null 2>&1 || fail "set the contrast back"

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
# Recorded frames replayed by the DLL's simulated sensor; a directory without one gives no
# device.
mkdir -p frames empty
head -c 121344 /dev/zero | tr '\0' '\200' >frames/a.raw
"$@" --simulate --sim-frames frames capture --single --out replay.pgm >/dev/null 2>&1 ||
  fail "capture from recorded frames"
[ "$(stat -c %s replay.pgm 2>/dev/null)" = $((15 + 260 * 300)) ] || fail "replay.pgm"
# A directory without one is refused before the library is loaded, with what is wrong.
err=$("$@" --sim-frames empty info 2>&1 >/dev/null | tr -d '\r')
status=$?
[ $status -eq 64 ] || fail "frames from an empty directory: status $status, want 64"
grep -q "no frame files of 121344 bytes in empty" <<<"$err" || fail "empty frames: $err"

# Text is passed in the ANSI code page, 1252 here. What it holds is stored and read back as
# given; what it cannot hold is refused, not stored as the look-alikes the console substitutes
# ("a" for an alpha).
said=$("$@" --simulate strings set 2 "Zürich" 2>&1 | tr -d '\r')
[ "$said" = $'Z\xfcrich' ] || fail "strings set 2 Zürich: $(od -c <<<"$said")"
err=$("$@" --simulate strings set 2 "αβγ" 2>&1 >/dev/null | tr -d '\r')
status=$?
[ $status -eq 64 ] || fail "strings set 2 αβγ: status $status, want 64"
grep -q "^fpsensor: argument 5 has characters that code page 1252 cannot hold" <<<"$err" ||
  fail "strings set 2 αβγ: $err"

# Without the DLL beside it the program says why, in the system's words.
program=${*: -1}
mkdir -p alone
cp "$program" alone/
set -- "${@:1:$#-1}" alone/"$(basename "$program")"
err=$("$@" info 2>&1 >/dev/null | tr -d '\r')
status=$?
[ $status -eq 69 ] || fail "without the DLL: status $status, want 69"
grep -q "^fpsensor: cannot load fpsensor.dll: [A-Za-z].* (error 126)$" <<<"$err" ||
  fail "without the DLL: $err"
# A file of that name that is no DLL: the system's text names it, with nothing left to fill in.
echo "not a DLL" >alone/fpsensor.dll
err=$("$@" info 2>&1 >/dev/null | tr -d '\r')
status=$?
[ $status -eq 69 ] || fail "with a fpsensor.dll that is none: status $status, want 69"
grep -q "^fpsensor: cannot load fpsensor.dll: [A-Za-z][^%]*fpsensor.dll[^%]* (error 193)$" \
  <<<"$err" || fail "with a fpsensor.dll that is none: $err"

[ $failed -eq 0 ] && echo "ok"
exit $failed
