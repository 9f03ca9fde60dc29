#!/usr/bin/env bash
# Installs the build into a staging prefix and uses it as another project would
# (check_prefix_linux.sh).
# Usage: consume_linux.sh CMAKE BUILD_DIR SOURCE_DIR WORK_DIR VERSION
set -euo pipefail
cmake=$1 build=$2 source=$3 work=$4 version=$5
rm -rf "$work"
mkdir -p "$work"
stage=$work/stage
"$cmake" --install "$build" --prefix "$stage" >"$work/install.log"
exec bash "$(dirname "$0")/check_prefix_linux.sh" "$cmake" "$stage" "$source" "$work" "$version"
