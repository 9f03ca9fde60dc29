#!/usr/bin/env bash
# The emulated-USB tests as from a clone too deep for a Unix socket's path (sockaddr_un holds
# 108 bytes): a copy of the test program in a deep directory under WORK_DIR, run from there with
# TMPDIR there as well. Its tests that start other processes on the testbed show that those
# reach it too. Then the same from a TMPDIR at the edge: one whose testbed sockets would be 107
# characters long, one more than umockdev reaches. WORK_DIR is removed afterwards.
# Usage: deep-path.sh WORK_DIR WRAPPER PROGRAM [ARGS...]
set -euo pipefail
work=$1 wrapper=$2 program=$3
shift 3
level=$(printf '0123456789%.0s' 1 2 3 4 5 6)
deep=$work/$level/$level
rm -rf "$work"
mkdir -p "$deep"
trap 'rm -rf "$work"' EXIT
cp "$program" "$deep/"
cd "$deep"
TMPDIR=$deep "$wrapper" "./$(basename "$program")" "$@"

# The testbed's sockets sit 55 characters below its base (/fpusb.XXXXXX/umockdev.XXXXXX/ioctl
# /dev/bus/usb/001/002): a base of 52 gives 107.
edge=$(mktemp -d /tmp/fpusb-edge.XXXXXX)
trap 'rm -rf "$work" "$edge"' EXIT
base=$edge/$(printf 'x%.0s' $(seq $((52 - ${#edge} - 1))))
mkdir -p "$base"
[ "${#base}" -eq 52 ] || { echo "deep-path: edge base of ${#base} characters" >&2; exit 1; }
TMPDIR=$base "$wrapper" "./$(basename "$program")" "$@"
