#!/usr/bin/env bash
# Runs the Windows program where no driver is installed and checks each case's exit status and
# one-line message. Usage: check_no_driver.sh [EMULATOR...] PROGRAM
set -uo pipefail
failed=0
check() {  # expected-status message-part args...
  local want=$1 message=$2
  shift 2
  local err status
  err=$("$@" 2>&1 >/dev/null)
  status=$?
  if [ "$status" -ne "$want" ] || ! grep -qF -- "$message" <<<"$err"; then
    echo "FAIL: ${*: -1}: status $status (want $want), stderr: $err"
    failed=1
  else
    echo "ok: status $status: $err"
  fi
}
check 55 "info: opening the device: device not found (55)" "$@" info
check 55 "capture: opening the device: device not found (55)" "$@" capture --out x.pgm
check 64 "--settings-dir is not available on Windows" "$@" info --settings-dir x
exit $failed
