#!/usr/bin/env bash
# Uses an installed library as another project would, from wherever it was installed (a staging
# prefix, or /usr of an unpacked Debian package): checks the library's SONAME, the header and the
# tool, builds the example host through find_package and through pkg-config, and captures one
# image from the simulated sensor with nothing but FPSENSOR_SIMULATOR=1; builds the host program
# of the README as it stands there and runs it on a simulated sensor that was never calibrated.
# Usage: check_prefix_linux.sh CMAKE PREFIX SOURCE_DIR WORK_DIR VERSION
set -euo pipefail
cmake=$1 stage=$2 source=$3 work=$4 version=$5
mkdir -p "$work"
# The hosts keep their settings in a home of their own, as a new user's would be, never in the
# real one, and see no machine-wide calibration.
export HOME=$work/home FPSENSOR_SYSTEM_SETTINGS_DIR=$work/machine
unset FPSENSOR_SETTINGS_DIR XDG_STATE_HOME
mkdir -p "$HOME"

fail() { echo "FAIL: $*"; exit 1; }
library=$(find "$stage" -name "libfpsensor.so.$version")
[ -n "$library" ] || fail "no libfpsensor.so.$version installed"
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libfpsensor.so.${version%%.*}" ] || fail "SONAME is '$soname'"
[ -f "$stage/include/fpsensor.h" ] || fail "no header installed"
[ -x "$stage/bin/fpsensor" ] || fail "no tool installed"
libdir=$(dirname "$library")
# The program is linked with the installed library like any host. Anywhere but /usr it finds it
# through its run path; in /usr the system's loader would, as LD_LIBRARY_PATH does here.
tool() {
  if readelf -d "$stage/bin/fpsensor" | grep -q '(RUNPATH)'; then
    "$stage/bin/fpsensor" "$@"
  else
    LD_LIBRARY_PATH=$libdir "$stage/bin/fpsensor" "$@"
  fi
}
said=$(tool --version)
[ "$said" = "fpsensor $version"$'\n'"library $version ($(realpath "$library"))" ] ||
  fail "tool version: $said"
[ "$(tool --simulate --settings-dir "$work/tool-settings" list 2>&1)" = "0  SIMULATED" ] ||
  fail "the tool does not list the simulated sensor"

# shellcheck source=check_image.sh
source "$(dirname "$0")/check_image.sh"

echo "== find_package"
"$cmake" -S "$source/tests/consumer/project" -B "$work/project" -G Ninja \
  -DCMAKE_PREFIX_PATH="$stage" -DFPSENSOR_EXAMPLE_HOST="$source/docs/example/host.cpp" \
  >"$work/configure.log" || { cat "$work/configure.log"; fail "configure"; }
"$cmake" --build "$work/project" >"$work/build.log" || { cat "$work/build.log"; fail "build"; }
FPSENSOR_SIMULATOR=1 "$work/project/host" "$work/find_package.pgm"
check_image "$work/find_package.pgm"

echo "== pkg-config"
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs fpsensor)
[ "$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion fpsensor)" = "$version" ] ||
  fail "pkg-config version"
# shellcheck disable=SC2086
c++ -std=c++20 -Wall -Wextra -Werror "$source/docs/example/host.cpp" $flags \
  -Wl,-rpath,"$libdir" -o "$work/pkg_config_host"
FPSENSOR_SIMULATOR=1 "$work/pkg_config_host" "$work/pkg_config.pgm"
check_image "$work/pkg_config.pgm"

echo "== the README's host"
bash "$source/tests/consumer/readme_host.sh" "$source/README.md" "$work/readme_host.cpp"
# shellcheck disable=SC2086
c++ -std=c++20 -Wall -Wextra -Werror "$work/readme_host.cpp" $flags -Wl,-rpath,"$libdir" \
  -o "$work/readme_host"
# A settings directory of its own, so the sensor starts with no exposure saved, as a new one.
rm -rf "$work/readme-settings"
mkdir -p "$work/readme-settings"
FPSENSOR_SIMULATOR=1 FPSENSOR_SETTINGS_DIR="$work/readme-settings" "$work/readme_host" ||
  fail "the README's host failed with $?"
# It calibrated: the pair saved at its end is not the library's starting one.
saved=$(grep -E '^(Brightness|Gain)=' "$work/readme-settings/tarnelm.ini" | sort | tr '\n' ' ')
[ -n "$saved" ] && [ "$saved" != "Brightness=30 Gain=1 " ] ||
  fail "the README's host saved '$saved'"
FPSENSOR_SIMULATOR=1 FPSENSOR_SETTINGS_DIR="$work/readme-settings" "$work/readme_host" ||
  fail "the README's host, calibrated, failed with $?"

echo "== values that ask for no simulated sensor, or one with nothing to show"
mkdir -p "$work/no-frames"
: >"$work/no-frames/short.raw"  # not one raw frame long
for value in unset "" 0 "$work/no-frames" "$work/missing"; do
  status=0
  if [ "$value" = unset ]; then
    env -u FPSENSOR_SIMULATOR "$work/pkg_config_host" "$work/none.pgm" >/dev/null 2>&1 ||
      status=$?
  else
    FPSENSOR_SIMULATOR=$value "$work/pkg_config_host" "$work/none.pgm" >/dev/null 2>&1 ||
      status=$?
  fi
  [ "$status" -eq 55 ] || fail "FPSENSOR_SIMULATOR=$value: status $status, want 55"
  [ ! -e "$work/none.pgm" ] || fail "FPSENSOR_SIMULATOR=$value: an image without a device"
done
echo "ok"
