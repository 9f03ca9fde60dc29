#!/usr/bin/env bash
# Replays the kept traces (tests/data/traces, each one "fpsensor capture --single" as recorded
# by one host) with the tool of this build: every one must run to its end, giving the image it
# gave when recorded, and a tool whose settings ask for another brightness must be stopped at
# the first exposure write with a report naming that call.
# Usage: replay_fixtures.sh DATA_DIR WORK_DIR TOOL                    (Linux)
#        replay_fixtures.sh DATA_DIR WORK_DIR TOOL WINE_RUN PREFIX    (Windows, under Wine)
set -uo pipefail
data=$(cd "$1" && pwd) work=$2 tool=$(cd "$(dirname "$3")" && pwd)/$(basename "$3") wine_run=${4:-} prefix=${5:-}
failures=0
passes=0
mkdir -p "$work" && work=$(cd "$work" && pwd)

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run SETTINGS_TEXT TRACE IMAGE: the replaying tool, its stderr in $work/err; its exit status.
run() {
  local text=$1 trace=$2 image=$3 rc=0
  if [ -n "$wine_run" ]; then
    local ini=$prefix/drive_c/windows/tarnelm.ini
    rm -f "$ini"
    [ -n "$text" ] && printf '%s' "$text" >"$ini"
    cp "$trace" "$prefix/drive_c/replayed.trace"
    "$wine_run" "$prefix" "$tool" --replay 'C:\replayed.trace' --replay-fast capture --single \
      --out 'C:\replayed.pgm' </dev/null >/dev/null 2>"$work/err" || rc=$?
    rm -f "$ini"
    mv -f "$prefix/drive_c/replayed.pgm" "$image" 2>/dev/null
  else
    local settings=$work/settings
    rm -rf "$settings" && mkdir -p "$settings"
    [ -n "$text" ] && printf '%s' "$text" >"$settings/tarnelm.ini"
    "$tool" --replay "$trace" --replay-fast --settings-dir "$settings" capture --single \
      --out "$image" </dev/null >/dev/null 2>"$work/err" || rc=$?
  fi
  return $rc
}

# The prefix's settings file is shared with the other tests: put back what was there.
if [ -n "$wine_run" ]; then
  saved=$work/saved.ini
  rm -f "$saved"
  [ -f "$prefix/drive_c/windows/tarnelm.ini" ] && cp -p "$prefix/drive_c/windows/tarnelm.ini" "$saved"
  trap '[ -f "$saved" ] && cp -p "$saved" "$prefix/drive_c/windows/tarnelm.ini"' EXIT
fi

count=0
while read -r name expected; do
  [ -z "$name" ] || [ "${name:0:1}" = "#" ] && continue
  count=$((count + 1))
  trace=$data/$name
  image=$work/${name%.trace}.pgm
  rm -f "$image"
  if ! run "" "$trace" "$image"; then
    fail "$name did not replay:"
    sed 's/^/  | /' "$work/err"
    continue
  fi
  got=$(sha256sum "$image" | cut -d' ' -f1)
  if [ "$got" != "$expected" ]; then
    fail "$name replayed into another image ($got, recorded $expected)"
  elif grep -q diverged "$work/err"; then
    fail "$name diverged:"
    sed 's/^/  | /' "$work/err"
  else
    echo "ok: $name replays to its image"
    passes=$((passes + 1))
  fi

  # Another brightness in the settings: the set-up writes other exposure registers.
  run $'[I2C]\r\nBrightness=90\r\n' "$trace" "$image" && fail "$name replayed with another brightness"
  call=$(sed -n 's/.* diverged at call \([0-9]*\): recorded vendor out 34 (register write) value 17 index 3[89] .*; asked vendor out 34 (register write) value 17 index 3[89] .*/\1/p' "$work/err")
  # The exposure writes of the recorded set-up, by call number, read with the tool of the
  # platform the test runs on.
  if [ -n "$wine_run" ]; then
    shown=$("$wine_run" "$prefix" "$tool" trace show 'C:\replayed.trace' </dev/null 2>/dev/null | tr -d '\r')
  else
    shown=$("$tool" trace show "$trace" 2>/dev/null)
  fi
  first38=$(grep -m1 'register write) value 17 index 38 ' <<<"$shown" | sed 's/^#\([0-9]*\).*/\1/')
  first39=$(grep -m1 'register write) value 17 index 39 ' <<<"$shown" | sed 's/^#\([0-9]*\).*/\1/')
  if [ -z "$call" ] || { [ "$call" != "$first38" ] && [ "$call" != "$first39" ]; }; then
    fail "$name with another brightness was not stopped at its first exposure write (call $first38 or $first39):"
    sed 's/^/  | /' "$work/err"
  else
    echo "ok: $name with another brightness stops at call $call"
    passes=$((passes + 1))
  fi
done <"$data/expected.txt"

[ "$count" -gt 0 ] || fail "no trace listed in $data/expected.txt"

# A trace cut short is refused, by "trace check" and by a replay, with its own status and where
# it ends; a whole one checks.
first=$(sed -n 's/^\([^#][^ ]*\) .*/\1/p' "$data/expected.txt" | head -1)
head -c 100000 "$data/$first" >"$work/cut.trace"
tool_run() {
  if [ -n "$wine_run" ]; then
    cp "$work/cut.trace" "$prefix/drive_c/cut.trace"
    cp "$data/$first" "$prefix/drive_c/whole.trace"
    "$wine_run" "$prefix" "$tool" "$@" </dev/null 2>&1 | tr -d '\r'
    return "${PIPESTATUS[0]}"
  fi
  (cd "$work" && cp "$data/$first" whole.trace && "$tool" "$@" </dev/null 2>&1)
}
whole="trace check C:\\whole.trace"
[ -z "$wine_run" ] && whole=${whole//C:\\/}
# shellcheck disable=SC2086
if said=$(tool_run $whole) && grep -q 'a valid trace of [0-9]* calls' <<<"$said"; then
  echo "ok: fpsensor $whole"
  passes=$((passes + 1))
else
  fail "fpsensor $whole said: $said"
fi
# What the tool refuses before the library would quietly go without, each with its own status and
# what it says: a cut trace however it is named, a recording it cannot write, and options that do
# not go together. STATUS|PATTERN|VARIABLE=VALUE|ARGS (C:\ left out on Linux).
truncated='cut.trace refused: record [0-9]* at byte [0-9]*: truncated'
while IFS='|' read -r status pattern variable args; do
  if [ -z "$wine_run" ]; then
    args=${args//C:\\/} variable=${variable//C:\\/}
  fi
  # shellcheck disable=SC2086
  said=$(if [ -n "$variable" ]; then export "${variable?}"; fi; tool_run $args)
  rc=$?
  if [ "$rc" -ne "$status" ] || ! grep -q -e "$pattern" <<<"$said"; then
    fail "${variable:+$variable }fpsensor $args gave $rc and said: $said"
  else
    echo "ok: ${variable:+$variable }fpsensor $args is refused with $status"
    passes=$((passes + 1))
  fi
done <<EOF
65|$truncated||trace check C:\cut.trace
65|$truncated||--replay C:\cut.trace capture --single
65|$truncated|FPSENSOR_SIMULATOR=trace:C:\cut.trace|list
74|cannot record into .*x.trace||--record C:\no-such-dir/x.trace --simulate list
64|--replay||--replay-fast list
64|--replay||--replay C:\whole.trace --simulate list
EOF

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
