#!/usr/bin/env bash
# The program's --version and the DLL's version resource name the project's version.
# Usage: check_versions.sh VERSION DLL_VERSION_PROGRAM TOOL DLL EMULATOR...
set -uo pipefail
version=$1 reader=$2 tool=$3 dll=$4
shift 4
said=$("$@" "$tool" --version | tr -d '\r')
want="fpsensor $version"
[ "$said" = "$want" ] || { echo "FAIL: fpsensor --version says '$said', want '$want'"; exit 1; }
resource=$("$@" "$reader" "$dll" | tr -d '\r')
expected="fixed file: $version
fixed product: $version
FileVersion: $version
ProductVersion: $version"
if [ "$resource" != "$expected" ]; then
  echo "FAIL: the DLL's version resource:"
  echo "$resource"
  exit 1
fi
echo "ok: $said; resource $version"
