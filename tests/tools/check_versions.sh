#!/usr/bin/env bash
# The program's --version names its own version and the one in the version resource of the DLL it
# loads; the version resources of the DLL and of the program name the project's version.
# Usage: check_versions.sh VERSION DLL_VERSION_PROGRAM TOOL DLL EMULATOR...
set -uo pipefail
version=$1 reader=$2 tool=$3 dll=$4
shift 4
said=$("$@" "$tool" --version | tr -d '\r')
pattern="^fpsensor $version"$'\n'"library $version \(.*\\\\fpsensor\.dll\)$"
[[ "$said" =~ $pattern ]] || { echo "FAIL: fpsensor --version says '$said'"; exit 1; }
expected="fixed file: $version
fixed product: $version
FileVersion: $version
ProductVersion: $version"
for file in "$dll" "$tool"; do
  resource=$("$@" "$reader" "$file" | tr -d '\r')
  if [ "$resource" != "$expected" ]; then
    echo "FAIL: the version resource of $file:"
    echo "$resource"
    exit 1
  fi
done
echo "ok: $said; resources $version"
