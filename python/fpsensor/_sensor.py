"""Sensor objects: one fpsensor_c handle each, its operations as methods and properties."""

import ctypes
import locale
import signal
import threading
from dataclasses import dataclass

from . import _library as _c

try:
    import numpy
except ImportError:  # the images are bytes then
    numpy = None

_U32_MAX = 0xFFFFFFFF
_TEXT_BUFFER = 52  # the library never writes more text than this
_FINGER_WAIT = 0
_LINE_AVERAGING = 2


def result_text(code):
    """The library's short text for a result code."""
    return _c.library().fpsensor_result_text(code).decode("ascii", errors="replace")


class SensorError(Exception):
    """A failed operation: code is the library's result code, meaning its text."""

    def __init__(self, code, operation=""):
        self.code = int(code)
        self.meaning = result_text(self.code)
        self.operation = operation
        what = f"{operation}: " if operation else ""
        super().__init__(f"{what}{self.meaning} ({self.code})")


def library_version():
    """The version of the C library actually loaded, as "MAJOR.MINOR.PATCH"."""
    return _c.library().fpsensor_version().contents.text.decode("ascii")


def _check(operation, code):
    if code != _c.RESULT_OK:
        raise SensorError(code, operation)


def _unsigned(operation, value):
    """A value for a 32-bit unsigned argument; ctypes would cut a larger one silently."""
    value = int(value)
    if not 0 <= value <= _U32_MAX:
        raise SensorError(_c.RESULT_BAD_ARGUMENT, operation)
    return value


def _signed(operation, value):
    value = int(value)
    if not -(2**31) <= value < 2**31:
        raise SensorError(_c.RESULT_BAD_ARGUMENT, operation)
    return value


def _text(raw):
    """8-bit text from the device, in the locale's encoding (as the library converts it); a
    record may cut it inside a character."""
    data = bytes(raw).split(b"\0", 1)[0]
    return data.decode(locale.getpreferredencoding(False), errors="replace")


@dataclass(frozen=True)
class SensorInfo:
    """The SensorInfo record."""

    device_code: int
    width: int
    height: int
    contrast: int
    brightness: int
    gain: int

    @classmethod
    def from_record(cls, r):
        return cls(r.deviceCode, r.width, r.height, r.contrast, r.brightness, r.gain)


@dataclass(frozen=True)
class SensorInfoEx:
    """The SensorInfoEx record; release_number is the device's bcdDevice."""

    device_index: int
    stored_text: str
    width: int
    height: int
    contrast: int
    brightness: int
    gain: int
    fixed500: int
    release_number: int

    @classmethod
    def from_record(cls, r):
        return cls(r.deviceIndex, _text(r.storedText), r.width, r.height, r.contrast,
                   r.brightness, r.gain, r.fixed500, r.releaseNumber)


@dataclass(frozen=True)
class Info:
    """Both information records of a sensor."""

    device: SensorInfo
    extended: SensorInfoEx


@dataclass(frozen=True)
class Device:
    """One attached device: its index for open() and its stored text."""

    index: int
    text: str


def _image(buffer):
    if numpy is None:
        return bytes(buffer)
    return numpy.frombuffer(buffer, dtype=numpy.uint8).reshape(_c.IMAGE_HEIGHT, _c.IMAGE_WIDTH)


class _CaptureReport:
    """The capture callback: reports each frame to progress(quality, result), a true result
    stopping the capture. An exception in progress stops it and is raised once it returns.

    Ctrl-C too: while the capture runs on the main thread, SIGINT only sets a flag, which the
    next report sees. Python's own handler would raise KeyboardInterrupt wherever the callback
    happens to be, even before any handler in it, and the C library cannot pass that on."""

    def __init__(self, progress):
        self._progress = progress
        self.error = None
        self.interrupted = False
        self._handler = None
        self.function = _c.CaptureCallback(self._call)

    def __enter__(self):
        if (threading.current_thread() is threading.main_thread() and
                signal.getsignal(signal.SIGINT) is signal.default_int_handler):
            self._handler = signal.signal(signal.SIGINT, self._interrupt)
        return self

    def __exit__(self, *exception):
        if self._handler is not None:
            signal.signal(signal.SIGINT, self._handler)
            self._handler = None
        if self.interrupted:
            self.interrupted = False
            raise KeyboardInterrupt

    def _interrupt(self, _signal, _frame):
        self.interrupted = True

    def _call(self, _user, status):
        if self.error is not None or self.interrupted:
            return 1
        try:
            if self._progress is not None:
                report = status.contents
                return 1 if self._progress(report.quality, report.result) else 0
            return 0
        except BaseException as error:  # noqa: B036 - it cannot pass through the C library
            self.error = error
            return 1

    def raise_error(self):
        if self.error is not None:
            error, self.error = self.error, None
            raise error


class Monitor:
    """The finger monitor delivering to callback(finger_on, info) on the monitor's thread.

    Stop it with stop() or by leaving its with block; an exception the callback raised is
    raised by stop(). The callback may not use the sensor (that raises SensorError 2 in it)
    and should hand its values over to another thread."""

    def __init__(self, sensor, callback):
        self._sensor = sensor
        self._callback = callback
        self.error = None
        self.function = _c.FingerCallback(self._deliver)

    def _deliver(self, _user, finger_on, info):
        try:
            self._callback(bool(finger_on), SensorInfoEx.from_record(info.contents))
        except BaseException as error:  # noqa: B036 - it cannot pass through the C library
            if self.error is None:
                self.error = error

    def stop(self):
        self._sensor._stop_monitor(self)
        if self.error is not None:
            error, self.error = self.error, None
            raise error

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.stop()


class _Strings:
    """The device's stored strings by type: 0 and 1 hold 25 characters, 2 holds 20."""

    def __init__(self, sensor):
        self._sensor = sensor

    def read(self, kind):
        """The raw 8-bit text."""
        text = ctypes.create_string_buffer(_TEXT_BUFFER + 1)
        self._sensor._call("reading string", "fpsensor_read_string", _signed("string", kind),
                           _TEXT_BUFFER, text)
        return text.value

    def __getitem__(self, kind):
        return _text(self.read(kind))

    def __setitem__(self, kind, text):
        data = text if isinstance(text, bytes) else text.encode(locale.getpreferredencoding(False))
        self._sensor._call("writing string", "fpsensor_write_string", _signed("string", kind),
                           data)


class Sensor:
    """A sensor object of the library. Sensor() opens a device by search; Sensor(3) opens
    index 3; Sensor(open=False) opens nothing. Use it in a with block, or call close(), which
    saves the parameters in the settings file. One thread at a time."""

    def __init__(self, device=_c.ANY_DEVICE, *, open=True):  # noqa: A002 - the natural name
        self._lib = _c.library()
        self._handle = None
        self._monitor = None
        handle = ctypes.c_void_p()
        _check("creating the sensor object", self._lib.fpsensor_create(ctypes.byref(handle)))
        self._handle = handle
        if open:
            try:
                self.open(device)
            except BaseException:
                self.close()
                raise

    # -- life

    def close(self):
        """Destroys the object: saves the settings, stops the monitor, closes the device."""
        if self._handle is not None:
            handle, self._handle = self._handle, None
            self._lib.fpsensor_destroy(handle)
        self._monitor = None

    @property
    def closed(self):
        return self._handle is None

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def __del__(self):
        if getattr(self, "_handle", None) is not None:
            self.close()

    def _call(self, operation, name, *arguments):
        if self._handle is None:
            raise SensorError(_c.RESULT_BAD_ARGUMENT, f"{operation} (the sensor is closed)")
        code = getattr(self._lib, name)(self._handle, *arguments)
        _check(operation, code)

    def open(self, device=_c.ANY_DEVICE):
        """Opens device index 0 to 9, or searches (ANY_DEVICE). Stops the monitor."""
        self._call("opening the device", "fpsensor_open", _unsigned("open", device))

    def reopen(self):
        self._call("opening the device again", "fpsensor_reopen")

    def close_device(self):
        """Closes the device; the object stays for a later open()."""
        self._call("closing the device", "fpsensor_close")

    @property
    def last_result(self):
        if self._handle is None:
            raise SensorError(_c.RESULT_BAD_ARGUMENT, "last result (the sensor is closed)")
        return self._lib.fpsensor_get_last_result(self._handle)

    # -- images

    def capture(self, timeout=10.0, quality=50, *, progress=None):
        """Frames until one reaches the quality (0 to 100) within timeout seconds: a 300 x 260
        numpy.uint8 array (bytes of 78,000 without numpy). progress(quality, result), when
        given, hears of every frame; a true result stops the capture."""
        milliseconds = _unsigned("capture", round(float(timeout) * 1000))
        threshold = _unsigned("capture", quality)
        image = (ctypes.c_uint8 * _c.IMAGE_SIZE)()
        with _CaptureReport(progress) as report:
            self._call("capturing", "fpsensor_set_callback", 1, report.function, 0)
            try:
                code = self._lib.fpsensor_capture_window(self._handle, image, milliseconds,
                                                         None, threshold)
            finally:
                self._lib.fpsensor_set_callback(self._handle, 1, _c.NO_CAPTURE_CALLBACK, 0)
        report.raise_error()
        _check("capturing", code)
        return _image(image)

    def capture_single(self):
        """One frame at once, with no quality threshold (with the finger wait: 57 without a
        finger)."""
        image = (ctypes.c_uint8 * _c.IMAGE_SIZE)()
        self._call("capturing", "fpsensor_get_image", image)
        return _image(image)

    def calibrate(self):
        """Chooses brightness and gain for this sensor (automatic exposure); a new sensor needs
        it once before its frames reach the quality."""
        self._call("calibrating", "fpsensor_calibrate_exposure")

    def auto_exposure(self):
        self._call("automatic exposure", "fpsensor_auto_exposure")

    # -- parameters

    def _device_info(self):
        record = _c.SensorInfo_()
        self._call("reading the device information", "fpsensor_get_device_info",
                   ctypes.byref(record))
        return record

    @property
    def brightness(self):
        return self._device_info().brightness

    @brightness.setter
    def brightness(self, value):
        self._call("setting the brightness", "fpsensor_set_brightness",
                   _unsigned("brightness", value))

    @property
    def contrast(self):
        return self._device_info().contrast

    @contrast.setter
    def contrast(self, value):
        self._call("setting the contrast", "fpsensor_set_contrast", _unsigned("contrast", value))

    @property
    def gain(self):
        return self._device_info().gain

    @gain.setter
    def gain(self, value):
        self._call("setting the gain", "fpsensor_set_gain", _signed("gain", value))

    def set_exposure(self, value):
        """Writes a raw exposure value (brightness chooses one for you)."""
        self._call("setting the exposure", "fpsensor_set_exposure", _signed("exposure", value))

    def _option(self, option):
        if self._handle is None:
            raise SensorError(_c.RESULT_BAD_ARGUMENT, "reading an option (the sensor is closed)")
        value = self._lib.fpsensor_get_option(self._handle, option)
        if value == 0xFF:
            raise SensorError(_c.RESULT_FAILED, "reading an option")
        return bool(value)

    @property
    def finger_wait(self):
        """A single capture first waits for a finger (on at first)."""
        return self._option(_FINGER_WAIT)

    @finger_wait.setter
    def finger_wait(self, on):
        self._call("setting the finger wait", "fpsensor_set_option", _FINGER_WAIT, int(bool(on)))

    @property
    def line_averaging(self):
        return self._option(_LINE_AVERAGING)

    @line_averaging.setter
    def line_averaging(self, on):
        self._call("setting line averaging", "fpsensor_set_option", _LINE_AVERAGING,
                   int(bool(on)))

    # -- information

    def info(self):
        """Both records; opens a device by search if none is open."""
        device = SensorInfo.from_record(self._device_info())
        extended = _c.SensorInfoEx_()
        self._call("reading the extended information", "fpsensor_get_info", 2,
                   ctypes.byref(extended))
        return Info(device, SensorInfoEx.from_record(extended))

    def devices(self):
        """The attached devices."""
        count = ctypes.c_int32()
        entries = ctypes.POINTER(_c.DeviceEntry_)()
        self._call("listing the devices", "fpsensor_enumerate_devices", ctypes.byref(count),
                   ctypes.byref(entries))
        if not entries:
            return []
        return [Device(e.deviceIndex, _text(e.storedText)) for e in entries[:count.value]]

    @property
    def strings(self):
        """sensor.strings[2] reads stored string type 2; assigning writes it."""
        return _Strings(self)

    @property
    def device_id(self):
        """The frame tag as two words."""
        words = (ctypes.c_uint32 * 2)()
        self._call("reading the device identity", "fpsensor_get_device_id", 1, words)
        return words[0], words[1]

    def prepare(self):
        self._call("preparing the sensor", "fpsensor_prepare_sensor")

    def _pair(self, operation, name):
        first, second = ctypes.c_uint32(), ctypes.c_uint32()
        self._call(operation, name, ctypes.byref(first), ctypes.byref(second))
        return first.value, second.value

    def get_word_pair_a(self):
        return self._pair("reading word pair A", "fpsensor_get_word_pair_a")

    def get_word_pair_b(self):
        return self._pair("reading word pair B", "fpsensor_get_word_pair_b")

    def set_word_pair(self, first, second):
        self._call("writing the word pair", "fpsensor_set_word_pair",
                   _unsigned("word pair", first), _unsigned("word pair", second))

    def set_flags(self, first, second):
        self._call("writing the flags", "fpsensor_set_flags", _unsigned("flags", first),
                   _unsigned("flags", second))

    # -- the finger monitor

    def monitor(self, callback):
        """Starts the finger monitor: callback(finger_on, info) on every change, on the
        monitor's thread, the first time when a finger is seen. Replaces a monitor started
        before. Returns the Monitor; stop it or use it in a with block."""
        monitor = Monitor(self, callback)
        try:
            self._call("starting the finger monitor", "fpsensor_monitor_finger_callback",
                       monitor.function, None)
        finally:
            # Whatever came of it, the previous callback is no longer called.
            self._monitor = None
        self._monitor = monitor
        return monitor

    def _stop_monitor(self, monitor):
        if self._monitor is monitor and self._handle is not None:
            # 2 when it no longer runs: open() and close_device() stop it too.
            self._lib.fpsensor_monitor_finger_callback(self._handle, _c.NO_FINGER_CALLBACK, None)
            self._monitor = None


def devices():
    """The attached devices, through a sensor object of its own."""
    with Sensor(open=False) as sensor:
        return sensor.devices()
