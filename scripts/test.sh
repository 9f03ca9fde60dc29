#!/usr/bin/env bash
# Everything from a fresh clone: set-up, the builds (Linux, the 64-bit and the 32-bit Windows
# DLL), and every test (the Windows ones under Wine). Fails on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# Builds use every core; test runs at most four at a time (Wine tests are heavy on memory).
jobs=$(nproc)
test_jobs=$((jobs < 4 ? jobs : 4))
stage() { echo "== [$((SECONDS / 60))m$((SECONDS % 60))s] $*"; }

stage "format check"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

# clang-tidy over the Linux build's sources (it needs only that build's compile commands) runs
# at the lowest priority beside all that follows, so it takes the time the builds and tests leave
# idle (the tests wait on Wine, virtual displays and time limits much of theirs); the run waits
# for what is left of it at the end.
stage "linux: configure; clang-tidy starts in the background"
cmake --preset linux >/dev/null
mkdir -p build
git ls-files 'src/*.cpp' 'sim/*.cpp' 'tools/*.cpp' 'c/*.cpp' | grep -v -e '/win32/' -e '^sim/driver/' |
  nice -n 19 xargs -P "$jobs" -n 2 clang-tidy -p build/linux --quiet \
    --extra-arg=-Wno-unknown-warning-option >build/clang-tidy.log 2>/dev/null &
tidy=$!

# Each build after the first starts while the stage before it runs its tests, at a priority
# below theirs (and above clang-tidy's): the tests wait on Wine, virtual displays and time limits
# much of their time, and the build takes what they leave idle. The stage then finishes that build
# in the foreground, where any failure is reported.
early_pid='' early_preset=''
build_early() {
  cmake --preset "$1" >/dev/null
  nice -n 10 cmake --build --preset "$1" -j "$jobs" >"build/$1-early.log" 2>&1 &
  early_pid=$! early_preset=$1
}
build() {
  stage "$1: configure and build"
  if [ "$early_preset" = "$1" ]; then
    # Its failures, if any, come again below.
    wait "$early_pid" || true
    early_pid='' early_preset=''
  else
    cmake --preset "$1" >/dev/null
  fi
  cmake --build --preset "$1" -j "$jobs"
}
tests() {
  stage "$1: tests"
  ctest --preset "$1" -j "$test_jobs"
}
# A failed stage leaves neither clang-tidy nor an early build running. They stay in this
# session: a session of their own would be an autogroup of its own, which the scheduler shares the
# CPU with equally, whatever its nice value. So their processes are stopped by parent.
stop_tree() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do
    stop_tree "$child"
  done
  kill "$1" 2>/dev/null || true
}
stop_background() {
  stop_tree "$tidy"
  if [ -n "$early_pid" ]; then
    stop_tree "$early_pid"
  fi
}
trap stop_background EXIT

# windows64 before windows: its driver serves the 32-bit build's end-to-end tests too, as on
# 64-bit Windows; it builds and runs only the tests of what a 64-bit host meets.
build linux
build_early windows64
tests linux
build windows64
build_early windows
tests windows64
build windows
build_early linux-asan
tests windows

# The packages people install: the Debian packages (from a tree of their own, configured for
# /usr) and the Windows SDK zip (from the windows build above), unpacked and used as a host would.
stage "packages: make and check"
CMAKE_BUILD_PARALLEL_LEVEL=$jobs bash scripts/package.sh
bash tests/packaging/check.sh

# The same library under the sanitizers: every Linux test under AddressSanitizer with
# UndefinedBehaviorSanitizer, the threaded subsystems' tests under ThreadSanitizer, then each fuzz
# target for a short, fixed number of runs (clang and libFuzzer). Any report fails the run.
build linux-asan
build_early linux-tsan
tests linux-asan
build linux-tsan
build_early linux-fuzz
tests linux-tsan
build linux-fuzz
tests linux-fuzz

for prefix in build/windows/wineprefix build/windows/wineprefix-driver \
  build/windows64/wineprefix build/windows64/wineprefix-driver; do
  if [ -d "$prefix" ]; then
    WINEPREFIX=$PWD/$prefix wineserver -k 2>/dev/null || true
  fi
done
stage "clang-tidy: waiting for what is left of it"
if ! wait "$tidy"; then
  cat build/clang-tidy.log
  echo "clang-tidy found problems" >&2
  exit 1
fi
cat build/clang-tidy.log
stage "all tests passed"
