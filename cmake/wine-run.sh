#!/usr/bin/env bash
# Runs a cross-built Windows program (32-bit or 64-bit) under Wine in the given private prefix, a
# 64-bit one made on first use (cmake/wine-prefix.sh). Usage: wine-run.sh PREFIX PROGRAM [ARGS...]
set -euo pipefail
prefix=$1
shift
# shellcheck source=cmake/wine-prefix.sh
. "$(dirname "${BASH_SOURCE[0]}")/wine-prefix.sh"
wine_prefix_env "$prefix"
wine_prefix_ready "$prefix"
wine_exec "$@"
