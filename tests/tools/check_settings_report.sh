#!/usr/bin/env bash
# Settings the Windows program cannot save are not lost silently: with a folder where the
# settings file should be, a command that did its work prints one warning line and leaves with
# 74. Usage: check_settings_report.sh WINDOWS_DIR EMULATOR... PROGRAM, where WINDOWS_DIR is the
# prefix's Windows directory (the settings file's place).
set -uo pipefail
windows=$1
shift
failed=0
fail() { echo "FAIL: $*"; failed=1; }
rm -rf "$windows/tarnelm.ini"
mkdir "$windows/tarnelm.ini"
trap 'rm -rf "$windows/tarnelm.ini"' EXIT

out=$("$@" --simulate set --contrast 40 2>err.txt | tr -d '\r')
status=${PIPESTATUS[0]}
err=$(tr -d '\r' <err.txt)
[ "$status" -eq 74 ] || fail "status $status, want 74 (stderr: $err)"
[ "$out" = $'brightness: 30\ncontrast: 40\ngain: 1' ] || fail "the command did not run: $out"
grep -qx 'fpsensor: warning: settings not saved to .*\\tarnelm.ini: .* (error [0-9]*)' <<<"$err" ||
  fail "no warning line: $err"
[ "$(wc -l <<<"$err")" -eq 1 ] || fail "more than one line: $err"

# Once the file can be written the same command is quiet and succeeds.
rm -rf "$windows/tarnelm.ini"
"$@" --simulate set --contrast 40 >/dev/null 2>err.txt
status=$?
[ "$status" -eq 0 ] || fail "writable: status $status ($(cat err.txt))"
[ ! -s err.txt ] || fail "writable: stderr: $(cat err.txt)"
rm -f err.txt
[ $failed -eq 0 ] && echo "ok: settings not saved are reported"
exit $failed
