#!/usr/bin/env bash
# Runs the Windows program where no driver is installed and checks each case's exit status and
# message: the library's code and, since the simulated sensor was not asked for, how to ask for
# it; never a capture made up by the simulator. Usage: check_no_driver.sh [EMULATOR...] PROGRAM
set -uo pipefail
unset FPSENSOR_SIMULATOR FPSENSOR_SIMULATOR_FINGER
failed=0
check() {  # expected-status messages args...: each line of messages must be in stderr
  local want=$1 messages=$2
  shift 2
  local err status missing=""
  err=$("$@" 2>&1 >/dev/null)
  status=$?
  while IFS= read -r line; do
    grep -qF -- "$line" <<<"$err" || missing=$line
  done <<<"$messages"
  if [ "$status" -ne "$want" ] || [ -n "$missing" ]; then
    echo "FAIL: ${*: -1}: status $status (want $want), stderr: $err"
    failed=1
  else
    echo "ok: status $status: $err"
  fi
}
hint="to use the simulated sensor instead, add --simulate (or set FPSENSOR_SIMULATOR=1)"
check 55 "info: opening the device: device not found (55)
fpsensor: no sensor found; $hint" "$@" info
rm -f no-driver.pgm
check 55 "capture: opening the device: device not found (55)
fpsensor: no sensor found; $hint" "$@" capture --out no-driver.pgm
if [ -e no-driver.pgm ]; then
  echo "FAIL: capture without a sensor wrote no-driver.pgm"
  rm -f no-driver.pgm
  failed=1
fi
check 64 "--settings-dir is not available on Windows" "$@" info --settings-dir x
exit $failed
