#!/usr/bin/env bash
# Checks the packages in build/packages (made by scripts/package.sh): the Debian packages, then
# the Windows SDK zip, against the version that CMakeLists.txt's project() names.
# Usage: check.sh (from anywhere in the tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
version=$(sed -n 's/^project(fpsensor VERSION \([0-9][0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "FAIL: no version in CMakeLists.txt"; exit 1; }
work=$root/build/packaging-check
mkdir -p "$work"
if [ -f "$root/build/linux/CPackConfig.cmake" ]; then
  echo "=== Debian packages from the linux preset's tree (/usr/local) are refused"
  rm -rf "$work/refused"
  if (cd "$root/build/linux" && cpack -G DEB -B "$work/refused") >"$work/refused.log" 2>&1; then
    echo "FAIL: cpack made Debian packages from a tree for /usr/local"
    exit 1
  fi
  grep -q 'Debian packages need a tree' "$work/refused.log" || {
    cat "$work/refused.log"
    exit 1
  }
fi
echo "=== Debian packages"
bash "$root/tests/packaging/check_debs.sh" "$root/build/packages" "$root" "$work/debs" "$version"
echo "=== Windows SDK zip"
bash "$root/tests/packaging/check_zip.sh" "$root/build/packages" "$root" "$work/zip" "$version" \
  "$root/build/windows" "$root/build/windows64"
