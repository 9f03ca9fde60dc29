#!/usr/bin/env bash
# The driver is a native-subsystem image of the expected machine whose only import is
# ntoskrnl.exe, and it has an entry point: DriverEntry itself while the image keeps its symbols.
# Usage: check_driver.sh OBJDUMP DRIVER MACHINE   (MACHINE: i386 or x86-64, objdump's names)
set -euo pipefail
objdump=$1
driver=$2
machine=$3
fail() {
  echo "FAIL: $(basename "$driver"): $*" >&2
  exit 1
}
# An objdump for another machine does not read the image at all.
header=$("$objdump" -f "$driver" 2>&1) || fail "not an image of $(basename "$objdump"): $header"
format=$(sed -n 's/.*file format //p' <<<"$header")
[ "$format" = "pei-$machine" ] || fail "file format $format, not pei-$machine"
dump=$("$objdump" -p "$driver")
imports=$(grep 'DLL Name:' <<<"$dump" | awk '{print $3}' | sort -u)
[ "$imports" = "ntoskrnl.exe" ] || fail "imports other than ntoskrnl.exe: $imports"
grep -qi 'Subsystem.*native' <<<"$dump" || fail "not a native-subsystem image"
# A linker that does not find the entry symbol leaves the address 0, and Wine still reports the
# service as running.
entry=$(awk '$1 == "AddressOfEntryPoint" { print $2 }' <<<"$dump")
[ -n "$entry" ] && [ $((16#$entry)) -ne 0 ] || fail "no entry point (AddressOfEntryPoint '$entry')"
start=$(sed -n 's/^start address 0x0*//p' <<<"$header")
symbol=$("${objdump%objdump}nm" "$driver" 2>/dev/null | awk '$3 == "DriverEntry" || $3 == "_DriverEntry@8" { print $1 }')
if [ -n "$symbol" ]; then
  [ "$((16#$symbol))" -eq "$((16#$start))" ] || fail "starts at $start, DriverEntry is at $symbol"
fi
echo "$(basename "$driver"): $format, native subsystem, imports ntoskrnl.exe only," \
  "entry point ${symbol:+DriverEntry }at 0x$entry"
