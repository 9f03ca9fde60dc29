#!/usr/bin/env bash
# Uses an installed Windows build (a staging prefix, or the unpacked SDK zip) as another project
# would: links three hosts against what it holds, each run under Wine with FPSENSOR_SIMULATOR=1
# and capturing one image: the example host and the README's host with MinGW's import library,
# and a host of Microsoft's ABI with fpsensor.lib and lld-link. The binaries must be stripped, as
# every install ships them. The machine is the cross compiler's: the 32-bit binaries are in bin/
# and lib/, the 64-bit ones in bin64/ and lib64/ (a prefix may hold both, as the SDK zip does).
# Usage: check_prefix_windows.sh PREFIX SOURCE_DIR WORK_DIR VERSION OBJDUMP CXX CLANGXX LLD_LINK
#        KERNEL32_IMPORTS EMULATOR...
set -euo pipefail
stage=$1 source=$2 work=$3 version=$4 objdump=$5 cxx=$6 clangxx=$7 lld_link=$8 kernel32=$9
shift 9
rm -rf "$work/mingw" "$work/msvc"
mkdir -p "$work/mingw" "$work/msvc"

fail() { echo "FAIL: $*"; exit 1; }
machine=$("$cxx" -dumpmachine)
case $machine in
  x86_64-*) bin=bin64 lib=lib64 package=lib/cmake/fpsensor64 format=pei-x86-64
            msvc_target=x86_64-pc-windows-msvc safeseh= ;;
  i686-*) bin=bin lib=lib package=lib/cmake/fpsensor format=pei-i386
          msvc_target=i686-pc-windows-msvc safeseh=/safeseh:no ;;
  *) fail "$cxx builds for $machine" ;;
esac
for f in $bin/fpsensor.dll $bin/fpsensor.exe include/fpsensor.h $lib/libfpsensor.dll.a \
         $lib/fpsensor.lib $package/fpsensorConfig.cmake; do
  [ -f "$stage/$f" ] || fail "$f not installed"
done
for f in "$stage"/$bin/*.exe "$stage"/$bin/*.dll; do
  grep -q "file format $format\$" <("$objdump" -f "$f") || fail "$f is not $format"
  headers=$("$objdump" -p "$f") sections=$("$objdump" -h "$f")
  grep -q 'symbols stripped' <<<"$headers" || fail "$f keeps its symbol table"
  ! grep -q ' \.debug_' <<<"$sections" || fail "$f keeps debug information"
done
# An import library of another machine is silently wrong until a linker meets it.
for f in $lib/fpsensor.lib $lib/libfpsensor.dll.a; do
  machines=$("$objdump" -f "$stage/$f" | sed -n 's/.*file format pei\{0,1\}-//p' | sort -u)
  [ "$machines" = "${format#pei-}" ] || fail "$f holds $(echo "$machines"), not ${format#pei-}"
done
said=$(cd "$stage/$bin" && "$@" ./fpsensor.exe --version | tr -d '\r')
pattern="^fpsensor $version"$'\n'"library $version \(.*\\\\$bin\\\\fpsensor\.dll\)$"
[[ "$said" =~ $pattern ]] || fail "fpsensor.exe --version says '$said'"

echo "== MinGW import library"
"$cxx" -std=c++20 -Wall -Wextra -Werror -static -I"$stage/include" \
  "$source/docs/example/host.cpp" "$stage/$lib/libfpsensor.dll.a" -o "$work/mingw/host.exe"
cp "$stage/$bin/fpsensor.dll" "$work/mingw/"
(cd "$work/mingw" && FPSENSOR_SIMULATOR=1 "$@" ./host.exe image.pgm)
[ "$(head -c 15 "$work/mingw/image.pgm")" = $'P5\n260 300\n255' ] || fail "no image"
[ "$(stat -c %s "$work/mingw/image.pgm")" -eq $((15 + 260 * 300)) ] || fail "image size"

echo "== the README's host, MinGW import library"
bash "$source/tests/consumer/readme_host.sh" "$source/README.md" "$work/mingw/readme_host.cpp"
"$cxx" -std=c++20 -Wall -Wextra -Werror -static -I"$stage/include" \
  "$work/mingw/readme_host.cpp" "$stage/$lib/libfpsensor.dll.a" -o "$work/mingw/readme_host.exe"
(cd "$work/mingw" && FPSENSOR_SIMULATOR=1 "$@" ./readme_host.exe) ||
  fail "the README's host failed with $?"

echo "== find_package"
# A project of this machine finds its package, whether or not the other machine's is there too.
rm -rf "$work/project"
cmake -S "$source/tests/consumer/project" -B "$work/project" -G Ninja \
  --toolchain "$source/cmake/mingw-${machine%%-*}.cmake" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$stage" -DFPSENSOR_EXAMPLE_HOST="$source/docs/example/host.cpp" \
  >"$work/project.log" 2>&1 || { cat "$work/project.log"; fail "configure"; }
found=$(sed -n 's/^fpsensor_DIR:PATH=//p' "$work/project/CMakeCache.txt")
[ "$found" = "$stage/$package" ] || fail "find_package took $found, not $stage/$package"
cmake --build "$work/project" >"$work/project.log" 2>&1 || { cat "$work/project.log"; fail "build"; }
grep -q "file format $format\$" <("$objdump" -f "$work/project/host.exe") ||
  fail "the project's host is not $format"
echo "$package, host $format"

echo "== Microsoft's import library"
if [ -z "$clangxx" ] || [ -z "$lld_link" ] || [ -z "$kernel32" ]; then
  echo "skipped: no clang++ or lld-link"
else
  "$clangxx" --target=$msvc_target -std=c++20 -ffreestanding -fno-exceptions -fno-rtti \
    -O1 -Wall -Wextra -Werror -I"$source/tests/exports/msvc_host" -I"$stage/include" \
    -c "$source/tests/consumer/msvc_consumer.cpp" -o "$work/msvc/host.obj"
  # shellcheck disable=SC2086
  "$lld_link" /nologo /entry:start /subsystem:console /nodefaultlib $safeseh \
    /out:"$work/msvc/host.exe" "$work/msvc/host.obj" "$stage/$lib/fpsensor.lib" "$kernel32"
  cp "$stage/$bin/fpsensor.dll" "$work/msvc/"
  (cd "$work/msvc" && FPSENSOR_SIMULATOR=1 "$@" ./host.exe)
fi
echo "ok"
