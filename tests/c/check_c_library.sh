#!/usr/bin/env bash
# Checks what the C library offers the loader, against the functions its header declares: each
# of them and nothing else. The DLL takes CreateISensor and DestroyISensor from fpsensor.dll and
# everything else from system DLLs; the shared library needs libfpsensor.so.
# Usage: check_c_library.sh dll OBJDUMP fpsensor_c.dll fpsensor_c.h
#        check_c_library.sh so NM libfpsensor_c.so fpsensor_c.h
set -euo pipefail
kind=$1 tool=$2 file=$3 header=$4

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

declared=$(grep -o 'FPSENSOR_CALL fpsensor_[a-z0-9_]*(' "$header" | sed 's/FPSENSOR_CALL //; s/($//' |
  sort)
[ "$(wc -l <<<"$declared")" -gt 30 ] || fail "read only these declarations: $declared"

case $kind in
  dll)
    dump=$("$tool" -p "$file")
    exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
                   on && /^[[:space:]]*$/ { on = 0 }
                   on' <<<"$dump" | sed -n 's/^[[:space:]]*\[ *[0-9][0-9]*\] \(.*\)$/\1/p' | sort)
    [ "$exports" = "$declared" ] ||
      fail "exports differ from the header:"$'\n'"$(diff <(echo "$declared") <(echo "$exports"))"
    imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z' | sort)
    for dll in $imports; do
      case $dll in
        fpsensor.dll | kernel32.dll | msvcrt.dll | user32.dll) ;;
        *) fail "imports $dll, which is neither fpsensor.dll nor a system DLL" ;;
      esac
    done
    # The functions taken from fpsensor.dll, listed under its name up to the next DLL.
    taken=$(awk 'tolower($0) ~ /dll name: fpsensor\.dll/ { on = 1; next }
                 on && /DLL Name:/ { on = 0 }
                 on && NF == 3 && $1 ~ /^[0-9a-f]+$/ { print $3 }' <<<"$dump" | sort)
    [ "$taken" = $'CreateISensor\nDestroyISensor' ] ||
      fail "takes from fpsensor.dll: $(tr '\n' ' ' <<<"$taken")"
    echo "imports: $(tr '\n' ' ' <<<"$imports")"
    ;;
  so)
    exports=$("$tool" -D --defined-only "$file" | awk '$2 == "T" { print $3 }' | sort)
    others=$("$tool" -D --defined-only "$file" | awk '$2 != "T" && $3 !~ /^_/ { print $3 }')
    [ "$exports" = "$declared" ] ||
      fail "exports differ from the header:"$'\n'"$(diff <(echo "$declared") <(echo "$exports"))"
    [ -z "$others" ] || fail "also exports $others"
    needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    grep -qx 'libfpsensor.so.0' <<<"$needed" || fail "does not need libfpsensor.so.0: $needed"
    undefined=$("$tool" -D --undefined-only "$file" | awk '{ print $2 }' | grep ISensor | sort)
    [ "$undefined" = $'CreateISensor\nDestroyISensor' ] ||
      fail "takes from the main library: $(tr '\n' ' ' <<<"$undefined")"
    ;;
  *)
    fail "unknown kind $kind"
    ;;
esac
echo "exports the $(wc -l <<<"$declared") functions of $(basename "$header")"
