#!/usr/bin/env bash
# Checks what the built library offers the dynamic loader: exactly CreateISensor and
# DestroyISensor, and, for the DLL, ordinals 1 and 2 and imports from system DLLs only.
# Usage: check_exports.sh dll OBJDUMP fpsensor.dll
#        check_exports.sh so NM libfpsensor.so
set -euo pipefail
kind=$1
tool=$2
file=$3

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# What a host of the runtime would otherwise have to ship next to the DLL.
allowed_imports='kernel32.dll msvcrt.dll user32.dll gdi32.dll comctl32.dll advapi32.dll'

case $kind in
  dll)
    dump=$("$tool" -p "$file")
    base=$(sed -n 's/^Export Address Table -- Ordinal Base \([0-9][0-9]*\).*/\1/p' <<<"$dump")
    [ -n "$base" ] || fail "$file has no export table"

    # "[ i] name" in the name table means ordinal base + i.
    exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
                   on && /^[[:space:]]*$/ { on = 0 }
                   on' <<<"$dump" |
      sed -n 's/^[[:space:]]*\[ *\([0-9][0-9]*\)\] \(.*\)$/\1 \2/p' |
      while read -r index name; do echo "$name @$((index + base))"; done | sort)
    expected=$'CreateISensor @1\nDestroyISensor @2'
    [ "$exports" = "$expected" ] || fail "named exports are:"$'\n'"$exports"

    # Every address table entry has one of those names: no exports by ordinal only.
    addresses=$(grep -c '+base\[' <<<"$dump" || true)
    [ "$addresses" -eq 2 ] || fail "$addresses entries in the export address table, not 2"

    imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z' | sort)
    grep -qx 'kernel32.dll' <<<"$imports" || fail "no import from KERNEL32.dll: $imports"
    for dll in $imports; do
      case " $allowed_imports " in
        *" $dll "*) ;;
        *) fail "imports $dll, which is not a system DLL" ;;
      esac
    done
    echo "exports: $(tr '\n' ' ' <<<"$exports")"
    echo "imports: $(tr '\n' ' ' <<<"$imports")"
    ;;
  so)
    symbols=$("$tool" -D --defined-only "$file" | awk '{ print $2 " " $3 }' | sort)
    expected=$'T CreateISensor\nT DestroyISensor'
    [ "$symbols" = "$expected" ] || fail "defined dynamic symbols are:"$'\n'"$symbols"
    echo "dynamic symbols: $(tr '\n' ' ' <<<"$symbols")"
    ;;
  *)
    fail "unknown kind $kind"
    ;;
esac
