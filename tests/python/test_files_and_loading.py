"""Image files, the library search and the package without numpy."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy
import pytest

import fpsensor
from conftest import read_png


def gradient():
    return (numpy.arange(300 * 260, dtype=numpy.uint32) % 251).astype(numpy.uint8).reshape(300, 260)


def test_png_holds_the_pixels(tmp_path):
    image = gradient()
    fpsensor.save_image(tmp_path / "print.png", image)
    assert read_png(tmp_path / "print.png") == (260, 300, image.tobytes())
    assert [p.name for p in tmp_path.iterdir()] == ["print.png"]  # no temporary left


def test_pgm_from_bytes(tmp_path):
    data = bytes(gradient().tobytes())
    fpsensor.save_image(tmp_path / "print.PGM", data)
    assert (tmp_path / "print.PGM").read_bytes() == b"P5\n260 300\n255\n" + data


@pytest.mark.parametrize("name, image, error", [
    ("print.jpg", bytes(78000), "ends in .png or .pgm"),
    ("print.png", bytes(77999), "78000 bytes, not 77999"),
])
def test_bad_image_files_are_refused(tmp_path, name, image, error):
    with pytest.raises(ValueError, match=error):
        fpsensor.save_image(tmp_path / name, image)
    assert list(tmp_path.iterdir()) == []


def test_failed_write_leaves_the_old_file(tmp_path):
    target = tmp_path / "print.png"
    target.write_bytes(b"old")
    with pytest.raises(ValueError):
        fpsensor.save_image(target, bytes(5))
    assert target.read_bytes() == b"old"


def python(code, **environment):
    env = dict(os.environ)
    for name, value in environment.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=60, check=False)


def test_without_numpy_images_are_bytes():
    result = python("import sys; sys.modules['numpy'] = None\n"
                    "import fpsensor\n"
                    "with fpsensor.Sensor() as s:\n"
                    "    s.calibrate()\n"
                    "    image = s.capture()\n"
                    "print(type(image).__name__, len(image), max(image) < 255)")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["bytes", "78000", "True"]


def test_library_named_by_the_variable_that_is_not_there(tmp_path):
    missing = str(tmp_path / "libnothing.so")
    result = python("import fpsensor\n"
                    "try:\n"
                    "    fpsensor.Sensor()\n"
                    "except fpsensor.LibraryError as error:\n"
                    "    print(error)\n", FPSENSOR_LIBRARY=missing)
    assert result.returncode == 0, result.stderr
    assert "set FPSENSOR_LIBRARY" in result.stdout and missing in result.stdout


def test_library_beside_the_package_is_found(tmp_path):
    package = Path(fpsensor.__file__).parent
    copy = tmp_path / "fpsensor"
    shutil.copytree(package, copy, ignore=shutil.ignore_patterns("__pycache__", "_installed.py"))
    built = Path(os.environ["FPSENSOR_LIBRARY"])
    (copy / "libfpsensor_c.so.0").symlink_to(built)
    result = python("import fpsensor, fpsensor._library as l\n"
                    "print(fpsensor.library_version(), l.library()._name)",
                    FPSENSOR_LIBRARY=None, PYTHONPATH=str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [fpsensor.__version__, str(copy / "libfpsensor_c.so.0")]
