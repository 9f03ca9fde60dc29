#!/usr/bin/env bash
# A running Linux host's finger monitor, driven from another process: fpsim finds the host's
# control socket (named after the host's process, mode 0600, in the user's runtime directory)
# and puts the finger on (the monitor's message 1, "finger on") and lifts it (0, "finger off").
# The simulator runs paced, as every host meets it.
# Usage: control_socket_e2e.sh FPSENSOR FPSIM WORK_DIR
set -euo pipefail
tool=$1
fpsim=$2
work=$3
rm -rf "$work"
mkdir -p "$work/run"
chmod 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run FPSENSOR_SETTINGS_DIR=$work/settings XDG_STATE_HOME=$work/state
unset FPSENSOR_SIMULATOR_SOCKET FPSENSOR_SIMULATOR_PACING FPSENSOR_SIMULATOR
fail() {
  echo "control_socket_e2e: $*" >&2
  echo "--- monitor output:" >&2
  cat "$work/monitor.out" "$work/monitor.err" >&2 || true
  exit 1
}

"$tool" monitor --simulate --sim-finger off --count 2 --seconds 30 \
  >"$work/monitor.out" 2>"$work/monitor.err" &
host=$!
trap 'kill "$host" 2>/dev/null || true' EXIT
sock=$XDG_RUNTIME_DIR/fpsensor-sim-fpsensor-$host.sock
for _ in $(seq 200); do
  [ -S "$sock" ] && break
  sleep 0.05
done
[ -S "$sock" ] || fail "no socket $sock"
[ "$(stat -c %a "$sock")" = 600 ] || fail "socket mode $(stat -c %a "$sock"), want 600"

# Another user gets nothing even where the file's mode would let it in: the host asks the
# kernel who is at the other end. (Root only can run a client as another user.)
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  chmod 755 "$XDG_RUNTIME_DIR"
  chmod 666 "$sock"
  if setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$fpsim" --socket "$sock" finger 0 on >/dev/null 2>"$work/other.err"; then
    fail "another user's fpsim was served"
  fi
  chmod 600 "$sock"
  chmod 700 "$XDG_RUNTIME_DIR"
  "$fpsim" state 0 | grep -q 'finger off' || fail "another user's request changed the sensor"
fi

# Once the monitor polls, the finger goes on (fpsim finds the one host's socket by itself).
for _ in $(seq 200); do
  polls=$("$fpsim" state 0 | sed -n 's/.* \([0-9]*\) finger polls.*/\1/p')
  [ "${polls:-0}" -gt 0 ] && break
  sleep 0.05
done
[ "${polls:-0}" -gt 0 ] || fail "the monitor never polled"
"$fpsim" finger 0 on >/dev/null || fail "fpsim finger 0 on failed"
for _ in $(seq 200); do
  grep -q 'finger on' "$work/monitor.out" && break
  sleep 0.05
done
grep -q 'finger on' "$work/monitor.out" || fail "no finger-on message"
"$fpsim" --pid "$host" finger 0 off >/dev/null || fail "fpsim --pid finger 0 off failed"
wait "$host" || fail "the monitor exited with $?"
trap - EXIT

mapfile -t lines <"$work/monitor.out"
[ "${#lines[@]}" -eq 2 ] || fail "${#lines[@]} messages, want 2"
[[ ${lines[0]} == *"finger on  (device 0)" ]] || fail "first message: ${lines[0]}"
[[ ${lines[1]} == *"finger off  (device 0)" ]] || fail "second message: ${lines[1]}"

# The host's socket goes with it, and fpsim then says that nothing answers.
[ ! -e "$sock" ] || fail "socket left behind"
if "$fpsim" finger 0 on 2>"$work/fpsim.err"; then
  fail "fpsim succeeded with no host"
fi
grep -q 'no host with the simulated sensor answers' "$work/fpsim.err" ||
  fail "fpsim said: $(cat "$work/fpsim.err")"
echo "control_socket_e2e: finger on and off reached the running host's monitor"
