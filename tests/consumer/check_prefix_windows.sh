#!/usr/bin/env bash
# Uses an installed Windows build (a staging prefix, or the unpacked SDK zip) as another project
# would: links three hosts against what it holds, each run under Wine with FPSENSOR_SIMULATOR=1
# and capturing one image: the example host and the README's host with MinGW's import library,
# and a host of Microsoft's ABI with fpsensor.lib and lld-link. The binaries must be stripped, as
# every install ships them.
# Usage: check_prefix_windows.sh PREFIX SOURCE_DIR WORK_DIR VERSION OBJDUMP CXX CLANGXX LLD_LINK
#        KERNEL32_IMPORTS EMULATOR...
set -euo pipefail
stage=$1 source=$2 work=$3 version=$4 objdump=$5 cxx=$6 clangxx=$7 lld_link=$8 kernel32=$9
shift 9
rm -rf "$work/mingw" "$work/msvc"
mkdir -p "$work/mingw" "$work/msvc"

fail() { echo "FAIL: $*"; exit 1; }
for f in bin/fpsensor.dll bin/fpsensor.exe include/fpsensor.h lib/libfpsensor.dll.a \
         lib/fpsensor.lib lib/cmake/fpsensor/fpsensorConfig.cmake; do
  [ -f "$stage/$f" ] || fail "$f not installed"
done
for f in "$stage"/bin/*.exe "$stage"/bin/*.dll; do
  headers=$("$objdump" -p "$f") sections=$("$objdump" -h "$f")
  grep -q 'symbols stripped' <<<"$headers" || fail "$f keeps its symbol table"
  ! grep -q ' \.debug_' <<<"$sections" || fail "$f keeps debug information"
done
said=$(cd "$stage/bin" && "$@" ./fpsensor.exe --version | tr -d '\r')
pattern="^fpsensor $version"$'\n'"library $version \(.*\\\\bin\\\\fpsensor\.dll\)$"
[[ "$said" =~ $pattern ]] || fail "fpsensor.exe --version says '$said'"

echo "== MinGW import library"
"$cxx" -std=c++20 -Wall -Wextra -Werror -static -I"$stage/include" \
  "$source/docs/example/host.cpp" "$stage/lib/libfpsensor.dll.a" -o "$work/mingw/host.exe"
cp "$stage/bin/fpsensor.dll" "$work/mingw/"
(cd "$work/mingw" && FPSENSOR_SIMULATOR=1 "$@" ./host.exe image.pgm)
[ "$(head -c 15 "$work/mingw/image.pgm")" = $'P5\n260 300\n255' ] || fail "no image"
[ "$(stat -c %s "$work/mingw/image.pgm")" -eq $((15 + 260 * 300)) ] || fail "image size"

echo "== the README's host, MinGW import library"
bash "$source/tests/consumer/readme_host.sh" "$source/README.md" "$work/mingw/readme_host.cpp"
"$cxx" -std=c++20 -Wall -Wextra -Werror -static -I"$stage/include" \
  "$work/mingw/readme_host.cpp" "$stage/lib/libfpsensor.dll.a" -o "$work/mingw/readme_host.exe"
(cd "$work/mingw" && FPSENSOR_SIMULATOR=1 "$@" ./readme_host.exe) ||
  fail "the README's host failed with $?"

echo "== Microsoft's import library"
if [ -z "$clangxx" ] || [ -z "$lld_link" ] || [ -z "$kernel32" ]; then
  echo "skipped: no clang++ or lld-link"
else
  "$clangxx" --target=i686-pc-windows-msvc -std=c++20 -ffreestanding -fno-exceptions -fno-rtti \
    -O1 -Wall -Wextra -Werror -I"$source/tests/exports/msvc_host" -I"$stage/include" \
    -c "$source/tests/consumer/msvc_consumer.cpp" -o "$work/msvc/host.obj"
  "$lld_link" /nologo /entry:start /subsystem:console /nodefaultlib /safeseh:no \
    /out:"$work/msvc/host.exe" "$work/msvc/host.obj" "$stage/lib/fpsensor.lib" "$kernel32"
  cp "$stage/bin/fpsensor.dll" "$work/msvc/"
  (cd "$work/msvc" && FPSENSOR_SIMULATOR=1 "$@" ./host.exe)
fi
echo "ok"
