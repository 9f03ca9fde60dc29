#!/usr/bin/env bash
# Ctrl-C in the Windows program: Wine turns a SIGINT into the console's Ctrl-C event. Each
# command must end by itself with 130, say "interrupted", write the settings (its sensor was
# destroyed) and leave no image. Usage: check_interrupt.sh WORK_DIR WINDOWS_DIR EMULATOR...
# PROGRAM, where WINDOWS_DIR is the prefix's Windows directory (the settings file's place).
set -uo pipefail
work=$1 windows=$2
shift 2
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
failed=0
run_case() {  # name args...
  local name=$1
  shift
  rm -f "$windows/tarnelm.ini"
  "$@" >out.txt 2>err.txt &
  local pid=$!
  sleep 3  # past start-up: the command is waiting for a finger
  kill -INT "$pid"
  wait "$pid"
  local status=$?
  if [ "$status" -ne 130 ] || ! grep -qx "fpsensor: interrupted" <(tr -d '\r' <err.txt); then
    echo "FAIL: $name: status $status, stderr: $(cat err.txt)"
    failed=1
  elif [ ! -f "$windows/tarnelm.ini" ]; then
    echo "FAIL: $name: the settings were not written"
    failed=1
  elif [ -n "$(find . -name '*.png')" ]; then
    echo "FAIL: $name: an image was left: $(find . -name '*.png')"
    failed=1
  else
    echo "ok: $name"
  fi
}
run_case capture "$@" --simulate --sim-finger off capture --timeout 60000 --out print.png
run_case monitor "$@" --simulate --sim-finger off monitor
exit $failed
