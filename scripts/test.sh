#!/usr/bin/env bash
# Everything from a fresh clone: set-up, both builds (Linux, and the 32-bit Windows DLL), and
# every test (the Windows ones under Wine). Fails on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# Builds use every core; test runs at most four at a time (Wine tests are heavy on memory).
jobs=$(nproc)
test_jobs=$((jobs < 4 ? jobs : 4))
tidy_jobs=$((jobs > 1 ? jobs / 2 : 1))
stage() { echo "== [$((SECONDS / 60))m$((SECONDS % 60))s] $*"; }

stage "format check"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

for preset in linux windows; do
  stage "$preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [ "$preset" = windows ]; then
    # clang-tidy over the Linux build's sources runs beside the Windows tests, which spend much
    # of their time waiting on Wine and the virtual display.
    stage "clang-tidy (in the background) and windows: tests (under Wine)"
    git ls-files 'src/*.cpp' 'sim/*.cpp' 'tools/*.cpp' | grep -v -e '/win32/' -e '^sim/driver/' |
      xargs -P "$tidy_jobs" -n 4 clang-tidy -p build/linux --quiet \
        --extra-arg=-Wno-unknown-warning-option >build/clang-tidy.log 2>/dev/null &
    tidy=$!
    ctest --preset "$preset" -j "$test_jobs"
    stage "clang-tidy: waiting for it"
    if ! wait "$tidy"; then
      cat build/clang-tidy.log
      echo "clang-tidy found problems" >&2
      exit 1
    fi
    cat build/clang-tidy.log
  else
    stage "$preset: tests"
    ctest --preset "$preset" -j "$test_jobs"
  fi
done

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

for prefix in build/windows/wineprefix build/windows/wineprefix-driver; do
  if [ -d "$prefix" ]; then
    WINEPREFIX=$PWD/$prefix wineserver -k 2>/dev/null || true
  fi
done
stage "all tests passed"
