#!/usr/bin/env bash
# Writes the host program that README.md shows (the C++ block of "Using the library from a host")
# into a file, exactly as a reader would copy it. Usage: readme_host.sh README OUT.cpp
set -euo pipefail
readme=$1 out=$2
awk '/^## Using the library from a host$/ { section = 1; next }
     section && /^## / { exit }
     section && /^```cpp$/ { code = 1; next }
     code && /^```$/ { exit }
     code { print }' "$readme" >"$out"
grep -q 'int main' "$out" || { echo "FAIL: no host program in $readme"; exit 1; }
