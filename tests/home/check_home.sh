#!/usr/bin/env bash
# One settings home for the program and every host of the library, as people use them: what
# `fpsensor calibrate` saves, a host built on its own finds with nothing but FPSENSOR_SIMULATOR=1;
# --settings-dir and FPSENSOR_SETTINGS_DIR name the same place; an administrator's `calibrate
# --system` serves every user who has saved nothing; a service account without a home is told
# what to do, and works once the variable names a directory.
# Usage: check_home.sh TOOL HOST WORK_DIR, where HOST captures once without calibrating
# (tests/home/capture_host.cpp: HOST TIMEOUT_MS). The machine-wide directory is redirected into
# WORK_DIR, so the real one is never touched.
set -uo pipefail
tool=$(realpath "$1") host=$(realpath "$2") work=$(realpath -m "$3")
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

machine=$work/etc/fpsensor
# Each run gets only what a case gives it, and never the machine's own settings.
run() {
  env -u FPSENSOR_SETTINGS_DIR -u XDG_STATE_HOME -u HOME -u FPSENSOR_SIMULATOR \
    -u FPSENSOR_SIMULATOR_FINGER FPSENSOR_SYSTEM_SETTINGS_DIR="$machine" "$@"
}
mode() { stat -c %a "$1" 2>/dev/null; }
# "brightness: B" and "gain: G" as the tool prints them after calibrate.
pair() { grep -e '^brightness: ' -e '^gain: ' <<<"$1"; }
capture_ok() {  # WHAT LINES VARIABLE=VALUE... [setpriv ...]: a host that must capture, and print
  local what=$1 lines=$2 out status line
  shift 2
  out=$(run FPSENSOR_SIMULATOR=1 "$@" "$host" 5000 2>"$work/host.err")
  status=$?
  [ "$status" -eq 0 ] || fail "$what: the host gave $status ($(cat "$work/host.err"))"
  while read -r line; do
    grep -qx "$line" <<<"$out" || fail "$what: the host captured with '$out', without '$line'"
  done <<<"$lines"
}

echo "== fpsensor calibrate, then a host of its own"
user=$work/user
mkdir -p "$user"
calibrated=$(run HOME="$user" "$tool" calibrate --simulate 2>"$work/err")
status=$?
[ "$status" -eq 0 ] || fail "calibrate: status $status ($(cat "$work/err"))"
[ ! -s "$work/err" ] || fail "calibrate: stderr: $(cat "$work/err")"
if [ -z "$calibrated" ] || [ "$(pair "$calibrated")" != "$calibrated" ]; then
  fail "calibrate printed '$calibrated'"
fi
file=$user/.local/state/fpsensor/tarnelm.ini
[ -f "$file" ] || fail "no settings file at $file"
for d in "$user/.local" "$user/.local/state" "$user/.local/state/fpsensor"; do
  [ "$(mode "$d")" = 700 ] || fail "$d: mode $(mode "$d"), not 700"
done
capture_ok "after calibrate" "$calibrated" HOME="$user"
# XDG_STATE_HOME, when set, is the state directory instead.
run XDG_STATE_HOME="$work/state" HOME="$user" "$tool" set --brightness 50 --gain 2 --contrast 27 \
  --simulate >/dev/null || fail "set with XDG_STATE_HOME"
[ -f "$work/state/fpsensor/tarnelm.ini" ] || fail "XDG_STATE_HOME: no file in its fpsensor/"
capture_ok "XDG_STATE_HOME" 'contrast: 27' XDG_STATE_HOME="$work/state" HOME="$user"

echo "== --settings-dir is FPSENSOR_SETTINGS_DIR"
run HOME="$user" "$tool" --settings-dir relative set --brightness 50 --gain 2 --contrast 31 \
  --simulate >/dev/null 2>"$work/err" || fail "set --settings-dir: $(cat "$work/err")"
[ -f "$work/relative/tarnelm.ini" ] || fail "--settings-dir relative: no file in $work/relative"
(cd / && capture_ok "FPSENSOR_SETTINGS_DIR" 'contrast: 31' HOME="$user" \
  FPSENSOR_SETTINGS_DIR="$work/relative") || failed=1
# The user's own file is not what the variable chose.
capture_ok "the user's own again" 'contrast: 20' HOME="$user"

echo "== fpsensor calibrate --system serves users who saved nothing"
system=$(run HOME="$user" "$tool" calibrate --system --simulate 2>"$work/err")
status=$?
[ "$status" -eq 0 ] || fail "calibrate --system: status $status ($(cat "$work/err"))"
[ "$(mode "$machine")" = 755 ] || fail "$machine: mode $(mode "$machine"), not 755"
[ "$(mode "$machine/tarnelm.ini")" = 644 ] || fail "machine-wide file: mode $(mode "$machine/tarnelm.ini")"
newcomer=$work/newcomer
mkdir -p "$newcomer"
capture_ok "a user with no settings of their own" "$system" HOME="$newcomer"
# Once the user saves, their own values win; those they never set still come from the
# administrator's calibration (their first save keeps them).
run HOME="$newcomer" "$tool" set --contrast 33 --simulate >/dev/null || fail "newcomer: set"
got=$(run HOME="$newcomer" "$tool" get --simulate)
[ "$got" = "$(pair "$system" | head -1)"$'\ncontrast: 33\n'"$(pair "$system" | tail -1)" ] ||
  fail "newcomer after set: '$got'"
# --system and --settings-dir together are refused.
run HOME="$user" "$tool" --system --settings-dir x get --simulate >/dev/null 2>&1
[ $? -eq 64 ] || fail "--system with --settings-dir accepted"

echo "== a service account without a home"
# As root, really as another user (nobody) when the files can be reached as one; else as this
# user, which is the same to the library but writes anywhere.
as=()
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null &&
  setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$tool" -a -x "$host"; then
  as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
if [ ${#as[@]} -gt 0 ]; then echo "(as nobody)"; else echo "(as $(id -un))"; fi
mkdir -p "$work/service"
[ ${#as[@]} -eq 0 ] || chown 65534:65534 "$work/service"
advice="; set FPSENSOR_SETTINGS_DIR or use --settings-dir"
for account in "HOME=$work/nonexistent" "unset"; do
  environment=()
  [ "$account" = unset ] || environment=("$account")
  run "${environment[@]}" "${as[@]}" "$tool" set --brightness 50 --gain 2 --simulate \
    >/dev/null 2>"$work/err"
  status=$?
  [ "$status" -eq 74 ] || fail "$account: set gave $status, want 74"
  [ "$(cat "$work/err")" = "fpsensor: warning: settings not saved: no directory to keep them in (HOME is not set or names no directory)$advice" ] ||
    fail "$account: set said '$(cat "$work/err")'"
  got=$(run "${environment[@]}" "${as[@]}" "$tool" get --simulate 2>"$work/err")
  status=$?
  [ "$status" -eq 0 ] || fail "$account: get gave $status"
  # What the administrator saved serves this account too.
  [ "$got" = "$(pair "$system" | head -1)"$'\ncontrast: 20\n'"$(pair "$system" | tail -1)" ] ||
    fail "$account: get printed '$got'"
  grep -qx "fpsensor: warning: settings not read: no directory to keep them in .*; using the defaults$advice" \
    "$work/err" || fail "$account: get said '$(cat "$work/err")'"
done
[ ! -e "$work/nonexistent" ] || fail "the home directory was made"
settings=$work/service/fpsensor
run FPSENSOR_SETTINGS_DIR="$settings" "${as[@]}" "$tool" set --contrast 44 --simulate \
  >/dev/null 2>"$work/err" || fail "service with FPSENSOR_SETTINGS_DIR: $(cat "$work/err")"
[ ! -s "$work/err" ] || fail "service with FPSENSOR_SETTINGS_DIR: stderr: $(cat "$work/err")"
[ "$(mode "$settings")" = 700 ] || fail "$settings: mode $(mode "$settings")"
capture_ok "service with FPSENSOR_SETTINGS_DIR" 'contrast: 44' FPSENSOR_SETTINGS_DIR="$settings" \
  "${as[@]}"

[ "$failed" -eq 0 ] && echo "ok: one settings home"
exit "$failed"
