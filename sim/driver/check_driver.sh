#!/usr/bin/env bash
# The driver is a native-subsystem image whose only import is ntoskrnl.exe.
set -euo pipefail
objdump=$1
driver=$2
dump=$("$objdump" -p "$driver")
imports=$(grep 'DLL Name:' <<<"$dump" | awk '{print $3}' | sort -u)
if [ "$imports" != "ntoskrnl.exe" ]; then
  echo "imports other than ntoskrnl.exe: $imports" >&2
  exit 1
fi
if ! grep -qi 'Subsystem.*native' <<<"$dump"; then
  echo "not a native-subsystem image" >&2
  exit 1
fi
echo "fpsim.sys: native subsystem, imports ntoskrnl.exe only"
