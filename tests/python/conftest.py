"""The package on the simulated sensor: CTest points FPSENSOR_LIBRARY at the built C library,
PYTHONPATH at python/ and sets FPSENSOR_SIMULATOR=1 (a synthetic finger on it)."""

import os
import subprocess
import sys

import pytest

import fpsensor


@pytest.fixture
def sensor():
    with fpsensor.Sensor() as opened:
        yield opened


def run_cli(tmp_path, *arguments, **environment):
    """python3 -m fpsensor in a process of its own, with settings of its own."""
    env = dict(os.environ, FPSENSOR_SETTINGS_DIR=str(tmp_path / "settings"),
               XDG_STATE_HOME=str(tmp_path / "state"))
    for name, value in environment.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return subprocess.run([sys.executable, "-m", "fpsensor", *arguments], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120, check=False)


def read_png(path):
    """Width, height and pixels of an 8-bit gray PNG whose rows all use filter 0, with every
    chunk's CRC checked."""
    import struct
    import zlib
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, chunks = 8, {}
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert crc == zlib.crc32(kind + body), kind
        chunks[kind] = chunks.get(kind, b"") + body
        at += 12 + length
    width, height, depth, color = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    assert (depth, color) == (8, 0)
    rows = zlib.decompress(chunks[b"IDAT"])
    assert len(rows) == height * (width + 1)
    assert all(rows[y * (width + 1)] == 0 for y in range(height))
    pixels = b"".join(rows[y * (width + 1) + 1:(y + 1) * (width + 1)] for y in range(height))
    return width, height, pixels
