"""The C library (fpsensor_c) through ctypes: finding and loading it, its records and prototypes."""

import ctypes
import ctypes.util
import os
import sys
from pathlib import Path

# fpsensor.h and fpsensor_c.h
ANY_DEVICE = 957
FINGER_MESSAGE = 0x8100
IMAGE_WIDTH = 260
IMAGE_HEIGHT = 300
IMAGE_SIZE = IMAGE_WIDTH * IMAGE_HEIGHT

RESULT_OK = 0
RESULT_FAILED = 2
RESULT_BAD_ARGUMENT = 3

_WINDOWS = sys.platform == "win32"
_NAMES = ["fpsensor_c.dll"] if _WINDOWS else ["libfpsensor_c.so.0", "libfpsensor_c.so"]


class LibraryError(OSError):
    """The C library could not be found or loaded."""


class SensorInfo_(ctypes.Structure):
    _pack_ = 4
    _fields_ = [
        ("deviceCode", ctypes.c_uint32),
        ("reserved1", ctypes.c_uint32),
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("contrast", ctypes.c_int32),
        ("brightness", ctypes.c_int32),
        ("reserved6", ctypes.c_uint32),
        ("reserved7", ctypes.c_uint32),
        ("reserved8", ctypes.c_uint32),
        ("gain", ctypes.c_int32),
    ]


class SensorInfoEx_(ctypes.Structure):
    _pack_ = 4
    _fields_ = [
        ("deviceIndex", ctypes.c_uint32),
        ("storedText", ctypes.c_uint8 * 15),
        ("zero", ctypes.c_uint8 * 9),
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("contrast", ctypes.c_int32),
        ("brightness", ctypes.c_int32),
        ("gain", ctypes.c_int32),
        ("fixed500", ctypes.c_uint32),
        ("releaseNumber", ctypes.c_uint32),
    ]


class DeviceEntry_(ctypes.Structure):
    _pack_ = 4
    _fields_ = [
        ("deviceIndex", ctypes.c_uint32),
        ("storedText", ctypes.c_uint8 * 15),
        ("zero", ctypes.c_uint8),
    ]


class CaptureStatus_(ctypes.Structure):
    _pack_ = 4
    _fields_ = [
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("quality", ctypes.c_int32),
        ("result", ctypes.c_int32),
    ]


class VersionInfo_(ctypes.Structure):
    _fields_ = [
        ("major", ctypes.c_int32),
        ("minor", ctypes.c_int32),
        ("patch", ctypes.c_int32),
        ("text", ctypes.c_char_p),
    ]


# The layouts fpsensor.h fixes; a mismatch here would corrupt every call that uses them.
for _record, _size in ((SensorInfo_, 40), (SensorInfoEx_, 56), (DeviceEntry_, 20),
                       (CaptureStatus_, 16)):
    if ctypes.sizeof(_record) != _size:
        raise ImportError(f"{_record.__name__} is {ctypes.sizeof(_record)} bytes, not {_size}")

# Both are __cdecl on Windows, which is what CFUNCTYPE calls.
CaptureCallback = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_size_t,
                                   ctypes.POINTER(CaptureStatus_))
FingerCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32,
                                  ctypes.POINTER(SensorInfoEx_))
# Null function pointers, for removing a callback.
NO_CAPTURE_CALLBACK = CaptureCallback()
NO_FINGER_CALLBACK = FingerCallback()

_i32 = ctypes.c_int32
_u32 = ctypes.c_uint32
_handle = ctypes.c_void_p
_bytes = ctypes.POINTER(ctypes.c_uint8)
_pu32 = ctypes.POINTER(ctypes.c_uint32)

# name: (result, arguments)
_PROTOTYPES = {
    "fpsensor_version": (ctypes.POINTER(VersionInfo_), []),
    "fpsensor_result_text": (ctypes.c_char_p, [_i32]),
    "fpsensor_create": (_i32, [ctypes.POINTER(_handle)]),
    "fpsensor_destroy": (_i32, [_handle]),
    "fpsensor_open": (_i32, [_handle, _u32]),
    "fpsensor_reopen": (_i32, [_handle]),
    "fpsensor_close": (_i32, [_handle]),
    "fpsensor_get_last_result": (_i32, [_handle]),
    "fpsensor_get_image": (_i32, [_handle, _bytes]),
    "fpsensor_get_image_ex": (_i32, [_handle, _bytes, _u32, ctypes.c_void_p]),
    "fpsensor_capture_window": (_i32, [_handle, _bytes, _u32, ctypes.c_void_p, _u32]),
    "fpsensor_set_callback": (_i32, [_handle, _i32, CaptureCallback, ctypes.c_size_t]),
    "fpsensor_auto_exposure": (_i32, [_handle]),
    "fpsensor_calibrate_exposure": (_i32, [_handle]),
    "fpsensor_set_brightness": (_i32, [_handle, _u32]),
    "fpsensor_set_contrast": (_i32, [_handle, _u32]),
    "fpsensor_set_exposure": (_i32, [_handle, _i32]),
    "fpsensor_set_gain": (_i32, [_handle, _i32]),
    "fpsensor_set_option": (_i32, [_handle, _u32, _u32]),
    "fpsensor_get_option": (ctypes.c_uint8, [_handle, _u32]),
    "fpsensor_get_device_info": (_i32, [_handle, ctypes.POINTER(SensorInfo_)]),
    "fpsensor_get_info": (_i32, [_handle, _i32, ctypes.c_void_p]),
    "fpsensor_enumerate_devices": (_i32, [_handle, ctypes.POINTER(_i32),
                                          ctypes.POINTER(ctypes.POINTER(DeviceEntry_))]),
    "fpsensor_read_string": (_i32, [_handle, _i32, _u32, ctypes.c_char_p]),
    "fpsensor_write_string": (_i32, [_handle, _i32, ctypes.c_char_p]),
    "fpsensor_prepare_sensor": (_i32, [_handle]),
    "fpsensor_get_word_pair_a": (_i32, [_handle, _pu32, _pu32]),
    "fpsensor_set_word_pair": (_i32, [_handle, _u32, _u32]),
    "fpsensor_get_word_pair_b": (_i32, [_handle, _pu32, _pu32]),
    "fpsensor_set_flags": (_i32, [_handle, _u32, _u32]),
    "fpsensor_get_device_id": (_i32, [_handle, _i32, _pu32]),
    "fpsensor_monitor_finger": (_i32, [_handle, _i32, ctypes.c_void_p]),
    "fpsensor_monitor_finger_callback": (_i32, [_handle, FingerCallback, ctypes.c_void_p]),
}


def _beside_package():
    """The library's places relative to this package: its own directory, and the library
    directory an installation recorded."""
    here = Path(__file__).resolve().parent
    places = [here]
    try:
        from ._installed import LIBRARY_DIR
    except ImportError:
        pass
    else:
        places.append((here / LIBRARY_DIR).resolve())
    return [place / name for place in places for name in _NAMES if (place / name).is_file()]


def candidates():
    """Where the library is looked for, in order: FPSENSOR_LIBRARY alone when it is set; else
    beside the package, then by the system's search."""
    chosen = os.environ.get("FPSENSOR_LIBRARY")
    if chosen:
        return [chosen]
    found = [str(path) for path in _beside_package()]
    # The bare names go through the system loader's own search (LD_LIBRARY_PATH, the cache).
    found += _NAMES
    system = ctypes.util.find_library("fpsensor_c")
    if system and system not in found:
        found.append(system)
    return found


def load():
    """Loads the library and declares its functions; LibraryError says what was tried."""
    reasons = []
    for candidate in candidates():
        try:
            library = ctypes.CDLL(candidate)
        except OSError as error:
            reasons.append(f"{candidate}: {error}")
            continue
        try:
            for name, (result, arguments) in _PROTOTYPES.items():
                function = getattr(library, name)
                function.restype = result
                function.argtypes = arguments
        except AttributeError as error:
            reasons.append(f"{candidate}: not the fpsensor C library ({error})")
            continue
        return library
    raise LibraryError("cannot load the fpsensor C library; set FPSENSOR_LIBRARY to its file. "
                       "Tried: " + "; ".join(reasons))


_loaded = None


def library():
    """The library, loaded on first use."""
    global _loaded
    if _loaded is None:
        _loaded = load()
    return _loaded
