#!/usr/bin/env bash
# Installs the Windows build into a staging prefix and uses it as another project would
# (check_prefix_windows.sh); the install strips its binaries without being asked.
# Usage: consume_windows.sh CMAKE BUILD_DIR SOURCE_DIR WORK_DIR VERSION OBJDUMP CXX CLANGXX
#        LLD_LINK KERNEL32_IMPORTS EMULATOR...
set -euo pipefail
cmake=$1 build=$2 source=$3 work=$4 version=$5 objdump=$6 cxx=$7 clangxx=$8 lld_link=$9
kernel32=${10}
shift 10
rm -rf "$work"
mkdir -p "$work"
stage=$work/stage
"$cmake" --install "$build" --prefix "$stage" >"$work/install.log"
# The unsigned simulated driver is for development machines: a plain install leaves it out.
[ ! -e "$stage/development-only" ] || { echo "FAIL: the simulated driver installed"; exit 1; }
exec bash "$(dirname "$0")/check_prefix_windows.sh" "$stage" "$source" "$work" "$version" \
  "$objdump" "$cxx" "$clangxx" "$lld_link" "$kernel32" "$@"
