#!/usr/bin/env bash
# fpsensor.exe against the simulated driver: list, info, capture, calibrate and monitor, each
# checked for its exit status and what it prints; then, when given, the C example host
# (docs/example/host.c, beside fpsensor_c.dll and fpsensor.dll) calibrates and captures.
# Usage: tool_e2e.sh WINE_RUN PREFIX FPSENSOR_EXE FPSIM_EXE [C_HOST_EXE]
set -uo pipefail
wine_run=$1 prefix=$2 tool=$3 fpsim=$4 c_host=${5:-}
failures=0
out=$(mktemp)

# The library keeps its settings in the Windows directory, which the other tests of this prefix
# share: this run starts from none, as on a new machine, whatever ran before it, and puts back
# what it found when it ends.
settings=$prefix/drive_c/windows/tarnelm.ini
saved=$(mktemp)
had_settings=0
if [ -f "$settings" ]; then
  cp -p "$settings" "$saved" && had_settings=1
fi
rm -f "$settings"
restore() {
  rm -f "$out" "$prefix/drive_c/fp-e2e.pgm" "$prefix/drive_c/fp-c-host.pgm"
  if [ "$had_settings" -eq 1 ]; then
    cp -p "$saved" "$settings"
  else
    rm -f "$settings"
  fi
  rm -f "$saved"
}
trap restore EXIT

sim() { "$wine_run" "$prefix" "$fpsim" "$@" >/dev/null 2>&1 || { echo "fpsim $* failed"; exit 1; }; }
# expect_of PROGRAM STATUS PATTERN ARGS...: runs the program, checks its status and that its
# output matches; expect runs the tool.
expect_of() {
  local program=$1 status=$2 pattern=$3
  shift 3
  local rc=0 name
  name=$(basename "$program" .exe)
  "$wine_run" "$prefix" "$program" "$@" >"$out" 2>&1 || rc=$?
  if [ "$rc" -ne "$status" ] || ! grep -Eq -- "$pattern" "$out"; then
    echo "FAIL: $name $* gave $rc (expected $status) and printed:"
    sed 's/^/  | /' "$out"
    echo "  (expected a line matching: $pattern)"
    failures=$((failures + 1))
  else
    echo "ok: $name $*"
  fi
}
expect() { expect_of "$tool" "$@"; }

sim reset
# Index 0 draws the synthetic finger itself, as after the driver's start.
sim attach 0 --finger
sim attach 4
expect 0 '^4 ' list
expect 0 '^0 ' list
expect 0 'device index: +4' info
expect 55 '\(55\)' info --device 6
expect 57 '\(57\)' capture --single --out 'C:\fp-none.pgm'

sim finger 0 on
image=$prefix/drive_c/fp-e2e.pgm
rm -f "$image"
# Uncalibrated, as a new sensor: the capture times out and says what to do.
expect 54 'run "fpsensor calibrate"' capture --device 0 --timeout 1500 --out 'C:\fp-e2e.pgm'
if [ -e "$image" ]; then
  echo "FAIL: a capture that timed out left an image"
  failures=$((failures + 1))
fi
expect 0 '^brightness: ' calibrate --device 0
calibrated=$(grep -E '^(brightness|gain): ' "$out")
if [ ! -f "$settings" ]; then
  echo "FAIL: calibrate wrote no settings file"
  failures=$((failures + 1))
fi
expect 0 '^quality: ' capture --device 0 --out 'C:\fp-e2e.pgm'
if [ "$(head -c 2 "$image" 2>/dev/null)" != P5 ] ||
  [ "$(stat -c %s "$image")" -lt $((260 * 300)) ]; then
  echo "FAIL: capture wrote no 260 x 300 PGM image"
  failures=$((failures + 1))
fi

# Another process holds the lock: nothing can be measured, so the calibration fails with its code
# and the pair chosen above stays, in the settings file too.
sim hold-lock 0 on
expect 59 'device used by another process \(59\)' calibrate --device 0
if ! grep -q 'left as they were' "$out"; then
  echo "FAIL: a failed calibrate does not say that the parameters were kept"
  failures=$((failures + 1))
fi
sim hold-lock 0 off
expect 0 '^brightness: ' get --device 0
if [ "$(grep -E '^(brightness|gain): ' "$out")" != "$calibrated" ]; then
  echo "FAIL: a failed calibrate changed the parameters:"
  sed 's/^/  | /' "$out"
  echo "  (expected: $(echo "$calibrated" | tr '\n' ' '))"
  failures=$((failures + 1))
fi

sim finger 0 off
sim finger 0 on --at-poll 3
sim finger 0 off --at-poll 6
expect 0 'finger on' monitor --device 0 --seconds 5 --count 2
# The two messages come on two lines; check their order over the whole output.
if ! tr '\n' ' ' <"$out" | grep -Eq 'finger on .*finger off'; then
  echo "FAIL: monitor did not report the finger on, then off"
  failures=$((failures + 1))
fi

if [ -n "$c_host" ]; then
  # A new machine again: the host calibrates before it captures.
  sim reset
  sim attach 0 --finger
  sim finger 0 on
  rm -f "$settings"
  image=$prefix/drive_c/fp-c-host.pgm
  rm -f "$image"
  expect_of "$c_host" 0 '^image written to ' 'C:\fp-c-host.pgm'
  (
    fail() { echo "FAIL: the C host's image: $*"; exit 1; }
    # shellcheck source=../consumer/check_image.sh
    source "$(dirname "$0")/../consumer/check_image.sh"
    check_image "$image"
  ) || failures=$((failures + 1))
fi

sim reset
sim attach 0 --finger
exit $((failures > 0))
