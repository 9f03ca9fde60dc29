#!/usr/bin/env bash
# Installs the build into a staging prefix and builds the C example host against it with the
# commands a C developer types, then captures one image with it from the simulated sensor
# (check_c_prefix.sh).
# Usage: consume_c.sh linux CMAKE BUILD_DIR SOURCE_DIR WORK_DIR VERSION CC
#        consume_c.sh windows CMAKE BUILD_DIR SOURCE_DIR WORK_DIR VERSION CC NM EMULATOR...
set -euo pipefail
kind=$1 cmake=$2 build=$3 source=$4 work=$5 version=$6 cc=$7
shift 7
rm -rf "$work"
mkdir -p "$work"
stage=$work/stage
"$cmake" --install "$build" --prefix "$stage" >"$work/install.log"
if [ "$kind" = linux ]; then
  # The run path alone takes the C library to the main one beside it.
  unset LD_LIBRARY_PATH
  set -- "$cmake"
fi
exec bash "$(dirname "$0")/check_c_prefix.sh" "$kind" "$stage" "$source" "$work" "$version" \
  "$cc" "$@"
