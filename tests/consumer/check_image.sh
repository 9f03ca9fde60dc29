# shellcheck shell=bash
# Sourced by the scripts that run example hosts: check_image FILE fails (through the caller's
# fail) unless FILE is a captured image, a PGM of 260 x 300 that is not one flat gray.
check_image() {
  local file=$1
  [ "$(head -c 15 "$file")" = $'P5\n260 300\n255' ] || fail "$file: not a 260 x 300 PGM"
  [ "$(stat -c %s "$file")" -eq $((15 + 260 * 300)) ] || fail "$file: wrong size"
  local levels
  levels=$(tail -c $((260 * 300)) "$file" | od -An -v -tu1 | tr -s ' ' '\n' | sort -u | wc -l)
  [ "$levels" -gt 20 ] || fail "$file: only $levels gray levels"
}
