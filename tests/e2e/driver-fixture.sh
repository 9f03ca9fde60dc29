#!/usr/bin/env bash
# The end-to-end tests' Wine prefix with the simulated driver, for the length of one test run.
#   driver-fixture.sh setup PREFIX BUILD-DIR   install the driver, keep one Wine server alive
#   driver-fixture.sh cleanup PREFIX           end that server (and the driver with it)
# The Wine processes that outlive this script get no terminal of CTest's, so CTest does not wait
# for them.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
case "$1" in
  setup)
    log=$2.setup.log
    rc=0
    # A server left by a run that never reached its clean-up would keep the driver's reinstall
    # waiting for it forever.
    WINEPREFIX=$2 wineserver -k </dev/null >/dev/null 2>&1 || true
    FPSIM_PERSIST=1 bash "$root/scripts/wine-driver.sh" "$2" "$3" </dev/null >"$log" 2>&1 || rc=$?
    grep -v -e ':err:' -e ':fixme:' "$log" || true
    exit $rc
    ;;
  cleanup)
    WINEPREFIX=$2 wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: driver-fixture.sh setup PREFIX BUILD-DIR | cleanup PREFIX" >&2
    exit 64
    ;;
esac
