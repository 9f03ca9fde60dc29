#!/usr/bin/env bash
# Makes the packages people install into build/packages/: the Debian packages libfpsensor0,
# libfpsensor-dev and fpsensor, and the Windows SDK zip fpsensor-VERSION-win32.zip (the 32-bit and
# the 64-bit binaries). Installs what is missing first (scripts/setup.sh) and builds only what the
# packages hold.
#
# The Debian packages come from a build tree of their own (build/package-linux) configured for
# /usr, as a distribution builds: the prefix decides the multiarch library directory and the udev
# rule's path that the library names to the user, so the linux preset (/usr/local) cannot serve.
# Debian's compiler and linker flags apply. The zip comes from the windows preset's tree, whose
# install is the SDK's layout whatever the prefix, with the windows64 preset's tree's beside it.
#
# CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
out=$root/build/packages
linux=$root/build/package-linux
# The packages' dates (the Debian changelog, the manual page) are the commit's, so one commit
# makes the same packages every time.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

rm -rf "$out"
mkdir -p "$out"

echo "package: Debian packages (build/package-linux)"
if [ ! -f "$linux/CMakeCache.txt" ]; then
  # Read once, at the first configure, as CMake does with these variables.
  flags() {
    DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"
  }
  CFLAGS="$(flags CFLAGS) $(flags CPPFLAGS)" CXXFLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
    LDFLAGS="$(flags LDFLAGS)" \
    cmake -S "$root" -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX=/usr -DFPSENSOR_BUILD_TESTS=OFF -DFPSENSOR_BUILD_BENCH=OFF >/dev/null
else
  cmake "$linux" >/dev/null
fi
cmake --build "$linux" -j "$jobs" --target fpsensor_installables
(cd "$linux" && cpack -G DEB -B "$out" >"$linux/cpack.log") || {
  cat "$linux/cpack.log"
  exit 1
}

echo "package: Windows SDK zip (build/windows, build/windows64)"
cmake --preset windows64 >/dev/null
cmake --build --preset windows64 -j "$jobs" --target fpsensor_installables
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs" --target fpsensor_installables
(cd "$root/build/windows" && cpack -G ZIP -B "$out" >"$root/build/windows/cpack.log") || {
  cat "$root/build/windows/cpack.log"
  exit 1
}

rm -rf "$out/_CPack_Packages"
echo "package: made in build/packages:"
(cd "$out" && printf '  %s\n' *.deb *.zip)
