#!/usr/bin/env bash
# Uses an installed C interface (a staging prefix, /usr of the unpacked Debian packages, or the
# unpacked SDK zip) with the commands a C developer types, and captures one image with the C
# example host from the simulated sensor:
#   linux:   gcc -std=c99 with pkg-config's flags, and a C project through find_package;
#   windows: MinGW's gcc -std=c99 with the import library, run under Wine beside the two DLLs.
# The caller's LD_LIBRARY_PATH, if any, reaches the hosts: a prefix whose libraries carry no run
# path (the Debian packages') stands there for a directory the system's loader searches.
# Usage: check_c_prefix.sh linux PREFIX SOURCE_DIR WORK_DIR VERSION CC CMAKE
#        check_c_prefix.sh windows PREFIX SOURCE_DIR WORK_DIR VERSION CC NM EMULATOR...
set -euo pipefail
kind=$1 stage=$2 source=$3 work=$4 version=$5 cc=$6 tool=$7
shift 7
mkdir -p "$work"
# The hosts keep their settings here, never in the user's home, and see no machine-wide ones.
export FPSENSOR_SETTINGS_DIR=$work/settings FPSENSOR_SYSTEM_SETTINGS_DIR=$work/machine
host=$source/docs/example/host.c
strict=(-std=c99 -Wall -Wextra -Werror -pedantic)

fail() { echo "FAIL: $*"; exit 1; }

# shellcheck source=../consumer/check_image.sh
source "$(dirname "$0")/../consumer/check_image.sh"

[ -f "$stage/include/fpsensor_c.h" ] || fail "fpsensor_c.h not installed"
if [ "$kind" = windows ]; then
  nm=$tool
  # The 64-bit build installs into bin64/ and lib64/. Microsoft's import library names the same
  # functions, undecorated as __cdecl ones are: with the underscore of 32-bit x86 C names, and
  # without it on x86-64, where a library of the wrong machine would have it.
  case $("$cc" -dumpmachine) in
    x86_64-*) bin=bin64 lib=lib64 imported=__imp_fpsensor_get_image_ex ;;
    *) bin=bin lib=lib imported=__imp__fpsensor_get_image_ex ;;
  esac
  for f in $bin/fpsensor_c.dll $bin/fpsensor.dll $lib/libfpsensor_c.dll.a $lib/fpsensor_c.lib; do
    [ -f "$stage/$f" ] || fail "$f not installed"
  done
  symbols=$("$nm" "$stage/$lib/fpsensor_c.lib")
  grep -q " $imported\$" <<<"$symbols" || fail "fpsensor_c.lib does not import $imported"
  echo "== MinGW, C99, import library"
  rm -rf "$work/mingw"
  mkdir -p "$work/mingw"
  "$cc" "${strict[@]}" -I"$stage/include" "$host" "$stage/$lib/libfpsensor_c.dll.a" \
    -o "$work/mingw/host.exe"
  cp "$stage/$bin/fpsensor.dll" "$stage/$bin/fpsensor_c.dll" "$work/mingw/"
  (cd "$work/mingw" && FPSENSOR_SIMULATOR=1 "$@" ./host.exe image.pgm)
  check_image "$work/mingw/image.pgm"
  echo "ok"
  exit 0
fi

cmake=$tool
library=$(find "$stage" -name "libfpsensor_c.so.$version")
[ -n "$library" ] || fail "no libfpsensor_c.so.$version installed"
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libfpsensor_c.so.${version%%.*}" ] || fail "SONAME is '$soname'"
libdir=$(dirname "$library")

echo "== gcc, C99, pkg-config"
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs fpsensor_c)
[ "$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion fpsensor_c)" = "$version" ] ||
  fail "pkg-config version"
# Only the C library's own directory on the host's run path: the C library finds the main one.
# shellcheck disable=SC2086
"$cc" "${strict[@]}" "$host" $flags -Wl,-rpath,"$libdir" -o "$work/pkg_config_host"
FPSENSOR_SIMULATOR=1 "$work/pkg_config_host" "$work/pkg_config.pgm"
check_image "$work/pkg_config.pgm"

echo "== find_package, fpsensor::c"
rm -rf "$work/project"
"$cmake" -S "$source/tests/c/project" -B "$work/project" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$stage" -DFPSENSOR_EXAMPLE_HOST="$host" >"$work/configure.log" ||
  { cat "$work/configure.log"; fail "configure"; }
"$cmake" --build "$work/project" >"$work/build.log" || { cat "$work/build.log"; fail "build"; }
FPSENSOR_SIMULATOR=1 "$work/project/host" "$work/find_package.pgm"
check_image "$work/find_package.pgm"

echo "== no sensor"
status=0
env -u FPSENSOR_SIMULATOR "$work/pkg_config_host" "$work/none.pgm" >/dev/null 2>&1 || status=$?
[ "$status" -eq 55 ] || fail "without the simulator: status $status, want 55"
echo "ok"
