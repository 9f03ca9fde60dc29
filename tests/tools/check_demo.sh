#!/usr/bin/env bash
# scripts/demo.sh given an image path relative to where it is called from: the image lands
# there, not in the repository. The script runs from a copy of the repository's scripts, with
# stand-ins for the set-up and the build (this tree has done both) and the tool this tree built.
# Usage: check_demo.sh SOURCE_DIR WORK_DIR TOOL
set -uo pipefail
source=$1 work=$2 tool=$3
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$work"
mkdir -p "$work/repo/scripts" "$work/repo/build/linux/tools" "$work/bin" "$work/caller"
work=$(realpath "$work")
cp "$source/scripts/demo.sh" "$work/repo/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/repo/scripts/setup.sh"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
chmod +x "$work/bin/cmake"
ln -s "$tool" "$work/repo/build/linux/tools/fpsensor"

cd "$work/caller" || exit 1
said=$(PATH=$work/bin:$PATH XDG_STATE_HOME=$work/state env -u FPSENSOR_SETTINGS_DIR \
  bash ../repo/scripts/demo.sh prints/demo.pgm 2>&1) || fail "demo.sh failed: $said"
[ -f "$work/caller/prints/demo.pgm" ] || fail "no image in the caller's prints/: $said"
[ ! -e "$work/repo/prints" ] || fail "the image went into the repository"
grep -q "^demo: fingerprint image in $work/caller/prints/demo.pgm, quality [0-9]" <<<"$said" ||
  fail "demo.sh says: $said"
echo "ok"
