"""python3 -m fpsensor, as the tool's commands."""

import json

import pytest

from conftest import read_png, run_cli


def test_capture_writes_a_png(tmp_path):
    result = run_cli(tmp_path, "capture", "--calibrate", "print.png")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "image: print.png (260 x 300, PNG)"
    quality = int(lines[1].split(": ")[1])
    assert quality >= 50
    width, height, pixels = read_png(tmp_path / "print.png")
    assert (width, height) == (260, 300) and len(set(pixels)) > 20


def test_uncalibrated_capture_fails_with_the_time_out_and_says_why(tmp_path):
    result = run_cli(tmp_path, "capture", "--timeout", "300", "--out", "print.pgm")
    assert result.returncode == 54
    assert "fpsensor: capture: capturing: time-out (54)" in result.stderr
    assert "calibrate" in result.stderr
    assert not (tmp_path / "print.pgm").exists()


def test_no_finger_is_the_librarys_code(tmp_path):
    result = run_cli(tmp_path, "capture", "--single", "print.pgm",
                     FPSENSOR_SIMULATOR_FINGER="off")
    assert result.returncode == 57
    assert "no finger on the sensor (57)" in result.stderr


@pytest.mark.parametrize("arguments", [
    ["capture", "print.txt"],
    ["capture", "a.png", "--out", "b.png"],
    ["capture", "--quality", "101"],
    ["set"],
    ["strings", "get", "3"],
    ["strings", "set", "2", "x" * 21],
    ["nonsense"],
    [],
])
def test_bad_command_lines_exit_64(tmp_path, arguments):
    result = run_cli(tmp_path, *arguments)
    assert result.returncode == 64, (arguments, result.stderr)
    assert result.stderr.startswith("fpsensor: ")


def test_info_json_list_and_strings(tmp_path):
    info = run_cli(tmp_path, "info", "--json")
    assert info.returncode == 0, info.stderr
    record = json.loads(info.stdout)
    assert record["sensorInfo"]["width"] == 260
    assert record["sensorInfoEx"]["storedText"] == "SIMULATED"
    listed = run_cli(tmp_path, "list")
    assert listed.stdout == "0  SIMULATED\n"
    written = run_cli(tmp_path, "--device", "0", "strings", "set", "1", "lab bench")
    assert (written.returncode, written.stdout) == (0, "lab bench\n")


def test_set_and_get(tmp_path):
    result = run_cli(tmp_path, "set", "--brightness", "70", "--gain", "2")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["brightness: 70", "contrast: 20", "gain: 2"]


def test_monitor_prints_the_finger(tmp_path):
    result = run_cli(tmp_path, "monitor", "--count", "1", "--seconds", "10")
    assert result.returncode == 0, result.stderr
    assert result.stdout.rstrip().endswith("finger on  (device 0)")


def test_library_not_loaded_exits_69(tmp_path):
    result = run_cli(tmp_path, "list", FPSENSOR_LIBRARY=str(tmp_path / "missing.so"))
    assert result.returncode == 69
    assert "cannot load the fpsensor C library" in result.stderr


def test_version(tmp_path):
    import fpsensor
    result = run_cli(tmp_path, "--version")
    assert (result.returncode, result.stdout) == (0, f"fpsensor {fpsensor.__version__}\n")


def test_ctrl_c_stops_a_capture_at_the_next_frame(tmp_path):
    import os
    import signal
    import subprocess
    import sys
    import time
    # Uncalibrated, so the frames keep coming without reaching the quality until the time-out.
    code = ("import sys, fpsensor.__main__ as cli\n"
            "print('ready', flush=True)\n"
            "sys.exit(cli.main(['capture', '--timeout', '60000', 'print.png']))\n")
    env = dict(os.environ, FPSENSOR_SETTINGS_DIR=str(tmp_path / "settings"),
               XDG_STATE_HOME=str(tmp_path / "state"))
    child = subprocess.Popen([sys.executable, "-c", code], cwd=tmp_path, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        started = time.monotonic()
        child.send_signal(signal.SIGINT)
        _, errors = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode == 130, errors
    assert time.monotonic() - started < 10  # not the minute the capture was given
    assert "fpsensor: interrupted" in errors
    assert not (tmp_path / "print.png").exists()
