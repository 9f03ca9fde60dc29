#!/usr/bin/env bash
# Checks the Windows SDK zip that scripts/package.sh made: its file list, the DLL's exports and
# version resource, the C interface DLL's exports, stripped binaries, the development-only folder
# and its README; then, under Wine, hosts linked against its import libraries (the C++ ones by
# check_prefix_windows.sh, the C example by check_c_prefix.sh) and its own fpsensor.exe reaching
# a sensor through its own simulated driver.
# Usage: check_zip.sh PACKAGES_DIR SOURCE_DIR WORK_DIR VERSION WINDOWS_BUILD_DIR
# The Wine prefix (WORK_DIR/../wineprefix-zip) is kept between runs; making one takes a while.
set -euo pipefail
packages=$(realpath "$1") source=$(realpath "$2") work=$(realpath -m "$3") version=$4
build=$(realpath "$5")
rm -rf "$work"
mkdir -p "$work"

fail() { echo "FAIL: $*"; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
objdump=$(cache CMAKE_OBJDUMP)
tools=${objdump%objdump}
compiler() {  # the cross compiler of a language that the build names
  sed -n "s/^set(CMAKE_$1_COMPILER \"\(.*\)\")$/\1/p" "$build"/CMakeFiles/*/"CMake$1Compiler.cmake"
}
cxx=$(compiler CXX) cc=$(compiler C)
[ -x "$cxx" ] && [ -x "$cc" ] || fail "no cross compilers named in $build"

name=fpsensor-$version-win32
zip=$packages/$name.zip
[ -f "$zip" ] || fail "no $name.zip in $packages"

echo "== the zip's files"
expected=$(sed "s|^|$name/|" <<'EOF' | sort
CHANGELOG.md
LICENSE
bin/
bin/fpsensor.dll
bin/fpsensor.exe
bin/fpsensor_c.dll
development-only/
development-only/README.txt
development-only/fpsim.exe
development-only/fpsim.sys
doc/
doc/example/
doc/example/host.c
doc/example/host.cpp
doc/host-guide.md
include/
include/fpsensor.h
include/fpsensor_c.h
lib/
lib/cmake/
lib/cmake/fpsensor/
lib/cmake/fpsensor/fpsensorConfig.cmake
lib/cmake/fpsensor/fpsensorConfigVersion.cmake
lib/cmake/fpsensor/fpsensorTargets-relwithdebinfo.cmake
lib/cmake/fpsensor/fpsensorTargets.cmake
lib/fpsensor.lib
lib/fpsensor_c.lib
lib/libfpsensor.dll.a
lib/libfpsensor_c.dll.a
EOF
)
actual=$(unzip -Z1 "$zip" | sort -u)
if [ "$actual" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$actual") || true
  fail "the zip's files differ from the expected ones (- expected, + found)"
fi
unzip -q "$zip" -d "$work"
top=$work/$name
for f in LICENSE CHANGELOG.md include/fpsensor.h include/fpsensor_c.h doc/host-guide.md \
         doc/example/host.cpp doc/example/host.c; do
  source_file=$f
  case $f in
    doc/*) source_file=docs/${f#doc/} ;;
  esac
  cmp -s "$top/$f" "$source/$source_file" || fail "$f is not the source's $source_file"
done

echo "== fpsensor.dll"
dll=$top/bin/fpsensor.dll
bash "$source/tests/exports/check_exports.sh" dll "$objdump" "$dll"
resources=$("${tools}windres" --input-format=coff -i "$dll" -O rc)
IFS=. read -r major minor patch <<<"$version"
for line in "FILEVERSION $major, $minor, $patch, 0" "PRODUCTVERSION $major, $minor, $patch, 0" \
            "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
            "VALUE \"OriginalFilename\", \"fpsensor.dll\""; do
  grep -qF "$line" <<<"$resources" || fail "the version resource has no '$line'"
done
echo "version resource: $version"

echo "== fpsensor_c.dll"
bash "$source/tests/c/check_c_library.sh" dll "$objdump" "$top/bin/fpsensor_c.dll" \
  "$top/include/fpsensor_c.h"

echo "== development-only"
readme=$(tr -s ' \n' '  ' <"$top/development-only/README.txt")
for words in "for development only" "does not belong to the library a host ships" \
             "must be signed" "this one is not" "test-signing mode" "Wine" \
             "Never install it on a machine"; do
  [[ "$readme" == *"$words"* ]] || fail "README.txt does not say '$words'"
done
for f in "$top"/development-only/fpsim.sys "$top"/development-only/fpsim.exe; do
  headers=$("$objdump" -p "$f") sections=$("$objdump" -h "$f")
  grep -q 'symbols stripped' <<<"$headers" || fail "$f keeps its symbol table"
  ! grep -q ' \.debug_' <<<"$sections" || fail "$f keeps debug information"
done
driver=$("$objdump" -p "$top/development-only/fpsim.sys")
grep -q '^Subsystem.*(NT native)' <<<"$driver" || fail "fpsim.sys is not a native image"
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$driver" | tr '[:upper:]' '[:lower:]')
[ "$imports" = ntoskrnl.exe ] || fail "fpsim.sys imports $imports"

# The zip's fpsensor.exe, beside the zip's DLL, finds sensor 0 of the zip's (stripped) driver.
prefix=$(dirname "$work")/wineprefix-zip
mkdir -p "$work/driver-build/sim/driver"
cp "$top"/development-only/fpsim.* "$work/driver-build/sim/driver/"
trap 'WINEPREFIX=$prefix wineserver -k 2>/dev/null || true' EXIT
FPSIM_PERSIST=1 bash "$source/scripts/wine-driver.sh" "$prefix" "$work/driver-build" >/dev/null
run() { "$source/cmake/wine-run.sh" "$prefix" "$@"; }
listed=$(cd "$top/bin" && run ./fpsensor.exe list | tr -d '\r')
[[ "$listed" =~ ^0[[:space:]] ]] || fail "fpsensor.exe list through the driver says '$listed'"
log=$(cd "$top/development-only" && run ./fpsim.exe log | tr -d '\r')
grep -q 'dev 0 descriptor ok' <<<"$log" || fail "the driver answered no descriptor request"
echo "driver: fpsensor.exe list found sensor 0"

bash "$source/tests/consumer/check_prefix_windows.sh" "$top" "$source" "$work" "$version" \
  "$objdump" "$cxx" "$(cache FPSENSOR_CLANGXX)" "$(cache FPSENSOR_LLD_LINK)" \
  "$(cache FPSENSOR_KERNEL32_IMPORTS)" "$source/cmake/wine-run.sh" "$prefix"
bash "$source/tests/c/check_c_prefix.sh" windows "$top" "$source" "$work/c" "$version" "$cc" \
  "$(cache CMAKE_NM)" "$source/cmake/wine-run.sh" "$prefix"
