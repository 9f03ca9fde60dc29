#!/usr/bin/env bash
# Checks the Windows SDK zip that scripts/package.sh made: its file list, the DLLs' exports and
# version resources, the C interface DLLs' exports, stripped binaries, the development-only folder
# and its README; then, under Wine, hosts linked against its import libraries, 32-bit and 64-bit
# (the C++ ones by check_prefix_windows.sh, the C example by check_c_prefix.sh), and its own
# fpsensor.exe, both of them, reaching a sensor through its own 64-bit driver.
# Usage: check_zip.sh PACKAGES_DIR SOURCE_DIR WORK_DIR VERSION WINDOWS_BUILD_DIR WINDOWS64_BUILD_DIR
# (the two build trees name the cross tools of each machine).
# The Wine prefix (WORK_DIR/../wineprefix-zip) is kept between runs.
set -euo pipefail
packages=$(realpath "$1") source=$(realpath "$2") work=$(realpath -m "$3") version=$4
build=$(realpath "$5") build64=$(realpath "$6")
rm -rf "$work"
mkdir -p "$work"

fail() { echo "FAIL: $*"; exit 1; }
# cache BUILD NAME: a value of that tree's CMake cache.
cache() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }
compiler() {  # compiler BUILD LANGUAGE: the cross compiler of a language that the build names
  local path
  path=$(sed -n "s/^set(CMAKE_$2_COMPILER \"\(.*\)\")$/\1/p" "$1"/CMakeFiles/*/"CMake$2Compiler.cmake")
  [ -x "$path" ] || fail "no cross $2 compiler named in $1"
  echo "$path"
}
objdump=$(cache "$build" CMAKE_OBJDUMP) objdump64=$(cache "$build64" CMAKE_OBJDUMP)
cxx=$(compiler "$build" CXX) cxx64=$(compiler "$build64" CXX)
cc=$(compiler "$build" C) cc64=$(compiler "$build64" C)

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
bin64/
bin64/fpsensor.dll
bin64/fpsensor.exe
bin64/fpsensor_c.dll
development-only/
development-only/README.txt
development-only/fpsim.exe
development-only/fpsim.sys
development-only/x64/
development-only/x64/fpsim.exe
development-only/x64/fpsim.sys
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
lib/cmake/fpsensor64/
lib/cmake/fpsensor64/fpsensorConfig.cmake
lib/cmake/fpsensor64/fpsensorConfigVersion.cmake
lib/cmake/fpsensor64/fpsensorTargets-relwithdebinfo.cmake
lib/cmake/fpsensor64/fpsensorTargets.cmake
lib64/
lib64/fpsensor.lib
lib64/fpsensor_c.lib
lib64/libfpsensor.dll.a
lib64/libfpsensor_c.dll.a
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

IFS=. read -r major minor patch <<<"$version"
for bits in 32 64; do
  if [ $bits = 32 ]; then
    dll=$top/bin/fpsensor.dll tool=$objdump format=pei-i386
  else
    dll=$top/bin64/fpsensor.dll tool=$objdump64 format=pei-x86-64
  fi
  echo "== ${dll#"$top/"}"
  grep -q "file format $format\$" <("$tool" -f "$dll") || fail "$dll is not $format"
  bash "$source/tests/exports/check_exports.sh" dll "$tool" "$dll"
  resources=$("${tool%objdump}windres" --input-format=coff -i "$dll" -O rc)
  for line in "FILEVERSION $major, $minor, $patch, 0" "PRODUCTVERSION $major, $minor, $patch, 0" \
              "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
              "VALUE \"OriginalFilename\", \"fpsensor.dll\""; do
    grep -qF "$line" <<<"$resources" || fail "the version resource has no '$line'"
  done
  echo "version resource: $version"
  c_dll=$(dirname "$dll")/fpsensor_c.dll
  echo "== ${c_dll#"$top/"}"
  bash "$source/tests/c/check_c_library.sh" dll "$tool" "$c_dll" "$top/include/fpsensor_c.h"
done

echo "== development-only"
readme=$(tr -s ' \n' '  ' <"$top/development-only/README.txt")
for words in "for development only" "does not belong to the library a host ships" \
             "must be signed" "this one is not" "test-signing mode" "Wine" \
             "Never install it on a machine"; do
  [[ "$readme" == *"$words"* ]] || fail "README.txt does not say '$words'"
done
for dir in development-only development-only/x64; do
  tool=$objdump machine=i386
  [ $dir = development-only ] || tool=$objdump64 machine=x86-64
  for f in "$top/$dir/fpsim.sys" "$top/$dir/fpsim.exe"; do
    headers=$("$tool" -p "$f") sections=$("$tool" -h "$f")
    grep -q 'symbols stripped' <<<"$headers" || fail "$f keeps its symbol table"
    ! grep -q ' \.debug_' <<<"$sections" || fail "$f keeps debug information"
  done
  bash "$source/sim/driver/check_driver.sh" "$tool" "$top/$dir/fpsim.sys" $machine
done

# The zip's fpsensor.exe, 32-bit and 64-bit, each beside the zip's DLL of its machine, finds
# sensor 0 of the zip's (stripped) 64-bit driver.
prefix=$(dirname "$work")/wineprefix-zip
mkdir -p "$work/driver-build/sim/driver"
cp "$top"/development-only/x64/fpsim.* "$work/driver-build/sim/driver/"
trap 'WINEPREFIX=$prefix wineserver -k 2>/dev/null || true' EXIT
FPSIM_PERSIST=1 bash "$source/scripts/wine-driver.sh" "$prefix" "$work/driver-build" >/dev/null
run() { "$source/cmake/wine-run.sh" "$prefix" "$@"; }
for bin in bin bin64; do
  (cd "$top/development-only/x64" && run ./fpsim.exe log --clear >/dev/null)
  listed=$(cd "$top/$bin" && run ./fpsensor.exe list | tr -d '\r')
  [[ "$listed" =~ ^0[[:space:]] ]] || fail "$bin/fpsensor.exe list through the driver says '$listed'"
  log=$(cd "$top/development-only/x64" && run ./fpsim.exe log | tr -d '\r')
  grep -q 'dev 0 descriptor ok' <<<"$log" || fail "the driver answered $bin/fpsensor.exe no descriptor request"
  echo "driver: $bin/fpsensor.exe list found sensor 0"
done
bash "$source/tests/e2e/check_driver_host.sh" "$prefix"

for tree in "$build" "$build64"; do
  tool=$objdump compiler=$cxx c_compiler=$cc
  [ "$tree" = "$build" ] || tool=$objdump64 compiler=$cxx64 c_compiler=$cc64
  echo "== hosts built with $(basename "$compiler") and $(basename "$c_compiler")"
  bash "$source/tests/consumer/check_prefix_windows.sh" "$top" "$source" "$work" "$version" \
    "$tool" "$compiler" "$(cache "$tree" FPSENSOR_CLANGXX)" "$(cache "$tree" FPSENSOR_LLD_LINK)" \
    "$(cache "$tree" FPSENSOR_KERNEL32_IMPORTS)" "$source/cmake/wine-run.sh" "$prefix"
  bash "$source/tests/c/check_c_prefix.sh" windows "$top" "$source" "$work/c" "$version" \
    "$c_compiler" "$(cache "$tree" CMAKE_NM)" "$source/cmake/wine-run.sh" "$prefix"
done
