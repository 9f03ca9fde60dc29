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
trap 'kill "$tidy" 2>/dev/null || true' EXIT

# windows64 before windows: its driver serves the 32-bit build's end-to-end tests too, as on
# 64-bit Windows; it builds and runs only the tests of what a 64-bit host meets.
for preset in linux windows64 windows; do
  stage "$preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  stage "$preset: tests"
  ctest --preset "$preset" -j "$test_jobs"
done

# The packages people install: the Debian packages (from a tree of their own, configured for
# /usr) and the Windows SDK zip (from the windows build above), unpacked and used as a host would.
stage "packages: make and check"
CMAKE_BUILD_PARALLEL_LEVEL=$jobs bash scripts/package.sh
bash tests/packaging/check.sh

# The same library under the sanitizers: every Linux test under AddressSanitizer with
# UndefinedBehaviorSanitizer, the threaded subsystems' tests under ThreadSanitizer, then each fuzz
# target for a short, fixed number of runs (clang and libFuzzer). Any report fails the run.
for preset in linux-asan linux-tsan linux-fuzz; do
  stage "$preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  stage "$preset: tests"
  ctest --preset "$preset" -j "$test_jobs"
done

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
