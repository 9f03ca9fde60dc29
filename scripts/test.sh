#!/usr/bin/env bash
# Everything from a fresh clone: set-up, both builds (Linux, and the 32-bit Windows DLL), and
# every test (the Windows ones under Wine). Fails on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# Builds use every core; test runs at most four at a time (Wine tests are heavy on memory).
jobs=$(nproc)
test_jobs=$((jobs < 4 ? jobs : 4))
stage() { echo "== [$((SECONDS / 60))m$((SECONDS % 60))s] $*"; }

stage "format check"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

for preset in linux windows; do
  stage "$preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  stage "$preset: tests$([ "$preset" = windows ] && echo ' (under Wine)')"
  ctest --preset "$preset" -j "$test_jobs"
  if [ "$preset" = linux ]; then
    stage "clang-tidy"
    git ls-files 'src/*.cpp' 'sim/*.cpp' 'tools/*.cpp' | grep -v -e '/win32/' -e '^sim/driver/' |
      xargs -P "$jobs" -n 4 clang-tidy -p build/linux --quiet --extra-arg=-Wno-unknown-warning-option 2>/dev/null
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
