#!/usr/bin/env bash
# The package as users install it, each capturing one image with python3 -m fpsensor on the
# simulated sensor, without FPSENSOR_LIBRARY:
#   cmake --install: the package finds the C library that was installed with it;
#   pip install ./python into a virtual environment, offline: the system's search finds it.
# Usage: install_check.sh CMAKE BUILD_DIR SOURCE_DIR WORK_DIR PYTHON VERSION
set -euo pipefail
cmake=$1 build=$2 source=$3 work=$4 python=$5 version=$6
rm -rf "$work"
mkdir -p "$work"
stage=$work/stage
"$cmake" --install "$build" --prefix "$stage" >"$work/install.log"
unset FPSENSOR_LIBRARY

fail() { echo "FAIL: $*"; exit 1; }

check_png() {
  "$python" - "$1" <<'PY' || fail "$1 is not a 260 x 300 gray PNG"
import struct, sys
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
assert struct.unpack(">IIBB", data[16:26]) == (260, 300, 8, 0)
PY
}

echo "== cmake --install"
installed=$(find "$stage" -name _installed.py -path '*/fpsensor/*')
[ -n "$installed" ] || fail "the package was not installed"
packages=$(dirname "$(dirname "$installed")")
library=$(PYTHONPATH=$packages "$python" -c \
  'import fpsensor._library as l; print(l.library()._name)')
case $library in
  "$stage"/*) ;;
  *) fail "the installed package loaded $library, not the library installed with it" ;;
esac
(cd "$work" && PYTHONPATH=$packages "$python" -m fpsensor capture --calibrate cmake.png)
check_png "$work/cmake.png"

echo "== pip install in a virtual environment"
# A copy: building the package writes into its directory.
cp -r "$source/python" "$work/python"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index --no-build-isolation \
  "$work/python" >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install"; }
[ "$("$work/venv/bin/python" -m pip show fpsensor | sed -n 's/^Version: //p')" = "$version" ] ||
  fail "pip does not show version $version"
libdir=$(dirname "$(find "$stage" -name 'libfpsensor_c.so.0' -print -quit)")
(cd "$work" && LD_LIBRARY_PATH=$libdir "$work/venv/bin/python" -m fpsensor capture --calibrate \
  venv.png)
check_png "$work/venv.png"
echo "ok"
