#!/usr/bin/env bash
# Installs, on a Debian machine, every package the builds and tests need; skips what is there.
# Needs root (or sudo) only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ git
  googletest libgtest-dev libgmock-dev libbenchmark-dev libstb-dev
  clang-format clang-tidy clang lld libclang-rt-14-dev
  dpkg-dev file lintian help2man unzip procps
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 wine32:i386 xvfb xauth
  libusb-1.0-0-dev umockdev libumockdev-dev libglib2.0-dev pkg-config
  python3 python3-venv python3-setuptools python3-wheel python3-numpy python3-pytest
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
need_i386=0
dpkg --print-foreign-architectures | grep -qx i386 || need_i386=1

if [ ${#missing[@]} -eq 0 ] && [ $need_i386 -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
  else
    echo "setup: missing packages (${missing[*]}) and not root; run this script as root" >&2
    exit 1
  fi
fi

if [ $need_i386 -eq 1 ]; then
  echo "setup: adding the i386 architecture (32-bit Wine)"
  "${as_root[@]}" dpkg --add-architecture i386
fi
echo "setup: installing ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq \
  "${missing[@]}" >/dev/null
echo "setup: done"
