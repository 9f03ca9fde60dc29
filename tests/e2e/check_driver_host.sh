#!/usr/bin/env bash
# The driver that serves the end-to-end tests of a prefix is the 64-bit one, as on 64-bit
# Windows, whichever build's hosts the tests run. Under Wine a passing test does not show that:
# Wine also loads a 32-bit driver, in its 32-bit device host, when a 32-bit program created the
# service (real 64-bit Windows refuses 32-bit kernel drivers). So this checks that the installed
# image is PE32+, that its service is not marked as a 32-bit program's, and that the one process
# that has the image loaded is Wine's 64-bit device host.
# Usage: check_driver_host.sh PREFIX   (with the prefix's Wine server and driver running)
set -euo pipefail
prefix=$(realpath "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=cmake/wine-prefix.sh
. "$root/cmake/wine-prefix.sh"
wine_prefix_env "$prefix"
fail() {
  echo "FAIL: $*"
  exit 1
}

service='HKLM\System\CurrentControlSet\Services\fpsim'
path=$("$(wine_loader64)" reg query "$service" /v ImagePath 2>/dev/null | tr -d '\r' |
  sed -n 's/^ *ImagePath *REG_[A-Z_]* *//p')
[ -n "$path" ] || fail "no fpsim service in $prefix"
# C:\windows\system32\drivers\fpsim.sys, or \??\C:\..., as the Unix path in this prefix; a
# 32-bit program names the 64-bit system directory sysnative.
unix=$prefix/drive_c/$(sed 's/^\\??\\//; s/^[Cc]:\\//; s/\\/\//g; s/sysnative/system32/I' <<<"$path")
unix=$(find "$(dirname "$unix")" -maxdepth 1 -iname "$(basename "$unix")" 2>/dev/null | head -1)
[ -f "$unix" ] || fail "the service's image $path is not in the prefix"
wine_is_pe64 "$unix" || fail "the service's image $path is not a 64-bit (PE32+) image"
if "$(wine_loader64)" reg query "$service" /v WOW64 >/dev/null 2>&1; then
  fail "the service is marked WOW64 (a 32-bit program created it): Wine runs it in the 32-bit" \
    "device host"
fi

# The device hosts of this prefix that have the driver's image mapped.
hosts=()
for pid in $(pgrep -f 'winedevice\.exe' || true); do
  environment=$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ") || continue
  grep -qxF "WINEPREFIX=$prefix" <<<"$environment" || continue
  grep -qF "$unix" 2>/dev/null "/proc/$pid/maps" || continue
  hosts+=("$pid")
done
[ ${#hosts[@]} -eq 1 ] || fail "${#hosts[@]} processes have $path loaded (${hosts[*]:-none})"
pid=${hosts[0]}
loader=$(readlink "/proc/$pid/exe")
kernel=$(awk '{ print $6 }' "/proc/$pid/maps" | grep -i '/ntoskrnl\.exe$' | sort -u)
[[ "$loader" == */wine64* ]] || fail "the driver's host $pid runs on $loader, not the 64-bit loader"
[[ "$kernel" == *x86_64-windows/ntoskrnl.exe ]] ||
  fail "the driver's host $pid has no 64-bit ntoskrnl.exe (${kernel:-none})"
echo "fpsim.sys ($path, PE32+) runs in the 64-bit device host (process $pid, $(basename "$loader"))"
