#!/usr/bin/env bash
# Builds the source tree into another project with add_subdirectory (subdirectory/), where
# GoogleTest, Google Benchmark and stb cannot be found: the library alone must be configured and
# built, and no packaging of ours set up for that project. With BUILD=yes it is built and the
# project's example host, linked to fpsensor::fpsensor, captures one image from the simulated
# sensor; with BUILD=no (the cross build, whose host would need Wine) it is only configured.
# Usage: consume_subdirectory.sh CMAKE SOURCE_DIR WORK_DIR BUILD [CMAKE_ARGS...]
set -euo pipefail
cmake=$1 source=$2 work=$3 build=$4
shift 4
rm -rf "$work"
mkdir -p "$work"

fail() { echo "FAIL: $*"; exit 1; }
"$cmake" -S "$source/tests/consumer/subdirectory" -B "$work/build" -G Ninja \
  -DFPSENSOR_SOURCE_DIR="$source" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_IGNORE_PATH=/usr/include/stb \
  -DFPSENSOR_SYSTEM_SETTINGS_DIR="$work/machine" "$@" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configure"; }
echo "== what the project builds of fpsensor"
cat "$work/build/fpsensor-targets.txt"
grep -qx 'fpsensor SHARED_LIBRARY' "$work/build/fpsensor-targets.txt" || fail "no library"
# CPack's configuration belongs to the project at the top; this one makes no packages.
[ ! -e "$work/build/CPackConfig.cmake" ] || fail "fpsensor set up CPack for the whole project"
[ "$build" = yes ] || exit 0

"$cmake" --build "$work/build" --parallel 2 >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "build"; }
# Nothing executable made in fpsensor's part of the tree but the two libraries.
others=$(find "$work/build/fpsensor" -type f -perm -u+x ! -name 'libfpsensor.so*' \
  ! -name 'libfpsensor_c.so*')
[ -z "$others" ] || fail "fpsensor's build made $others"
# Its settings stay in the work directory, whichever of these the library reads.
mkdir -p "$work/settings"
FPSENSOR_SIMULATOR=1 FPSENSOR_SETTINGS_DIR="$work/settings" XDG_STATE_HOME="$work/settings" \
  "$work/build/host" "$work/host.pgm" >"$work/host.log" ||
  { cat "$work/host.log"; fail "the host"; }
[ "$(head -c 15 "$work/host.pgm")" = $'P5\n260 300\n255' ] || fail "not a 260 x 300 PGM"
echo "ok"
