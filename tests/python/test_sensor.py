"""The Sensor object on the simulated sensor, in this process."""

import dataclasses
import threading

import numpy
import pytest

import fpsensor
from fpsensor import _library


def test_calibrated_capture_is_a_fingerprint_array(sensor):
    sensor.calibrate()
    image = sensor.capture(timeout=10.0, quality=50)
    assert isinstance(image, numpy.ndarray)
    assert image.shape == (300, 260) and image.dtype == numpy.uint8
    assert image.max() < 255  # the library never writes 255
    assert len(numpy.unique(image)) > 20


def test_uncalibrated_capture_times_out_with_code_and_meaning(sensor):
    sensor.gain = 1
    sensor.brightness = 30  # a new sensor's exposure: far below the quality asked for
    qualities = []
    with pytest.raises(fpsensor.SensorError) as failure:
        sensor.capture(timeout=0.3, progress=lambda quality, result: qualities.append(quality))
    assert failure.value.code == 54
    assert failure.value.meaning == "time-out"
    assert str(failure.value) == "capturing: time-out (54)"
    assert qualities and max(qualities) < 25


def test_exception_in_progress_stops_the_capture_and_passes_through(sensor):
    sensor.calibrate()

    class Stop(Exception):
        pass

    frames = []

    def progress(quality, result):
        frames.append(quality)
        raise Stop()

    with pytest.raises(Stop):
        sensor.capture(timeout=10.0, progress=progress)
    assert len(frames) == 1  # no further report once it stopped
    # The sensor carries on, without the callback.
    assert sensor.capture(timeout=10.0).shape == (300, 260)


def test_progress_returning_true_stops_the_capture(sensor):
    sensor.calibrate()
    reports = []
    image = sensor.capture(timeout=10.0, quality=100,
                           progress=lambda quality, result: reports.append(quality) or
                           (result == 0 and quality > 0))
    assert image.shape == (300, 260)  # stopped after a good frame: that frame is taken
    assert 0 < reports[-1] < 100


@pytest.mark.parametrize("name, value", [("brightness", 101), ("contrast", 101),
                                         ("brightness", -1), ("brightness", 2**32 + 5),
                                         ("gain", 2**31)])
def test_parameter_out_of_range_is_a_bad_argument(sensor, name, value):
    before = getattr(sensor, name)
    with pytest.raises(fpsensor.SensorError) as failure:
        setattr(sensor, name, value)
    assert (failure.value.code, failure.value.meaning) == (3, "bad argument")
    assert getattr(sensor, name) == before


def test_parameters_and_options_are_properties(sensor):
    sensor.gain = 2
    sensor.brightness = 64
    sensor.contrast = 33
    assert (sensor.brightness, sensor.contrast, sensor.gain) == (64, 33, 2)
    assert sensor.finger_wait is True
    sensor.finger_wait = False
    sensor.line_averaging = True
    assert (sensor.finger_wait, sensor.line_averaging) == (False, True)


def test_info_holds_both_records(sensor):
    sensor.contrast = 42
    info = sensor.info()
    assert dataclasses.is_dataclass(info)
    assert info.device == fpsensor.SensorInfo(device_code=957, width=260, height=300,
                                              contrast=42, brightness=info.device.brightness,
                                              gain=info.device.gain)
    assert info.extended.stored_text == "SIMULATED"
    assert (info.extended.width, info.extended.contrast, info.extended.fixed500) == (260, 42, 500)


def test_strings_read_and_write(sensor):
    sensor.strings[0] = "front desk"
    assert sensor.strings[0] == "front desk"
    assert sensor.strings[2] == "SIMULATED"
    with pytest.raises(fpsensor.SensorError) as failure:
        sensor.strings[5]
    assert failure.value.code == 2


def test_devices_list_the_simulated_sensor(sensor):
    assert fpsensor.devices() == [fpsensor.Device(index=0, text="SIMULATED")]
    assert sensor.devices() == [fpsensor.Device(index=0, text="SIMULATED")]


def test_device_that_is_not_there():
    with pytest.raises(fpsensor.SensorError) as failure:
        fpsensor.Sensor(3)
    assert failure.value.code == 55


def test_closed_sensor_raises_and_closes_again():
    sensor = fpsensor.Sensor(open=False)
    sensor.close()
    assert sensor.closed
    sensor.close()
    with pytest.raises(fpsensor.SensorError) as failure:
        sensor.capture()
    assert failure.value.code == 3 and "closed" in str(failure.value)


def test_monitor_reports_the_finger_on_its_own_thread(sensor):
    arrived = threading.Event()
    seen = []

    def on_finger(finger_on, info):
        seen.append((finger_on, info.width, threading.current_thread() is threading.main_thread()))
        arrived.set()

    sensor.info()  # fills the record the messages point at
    with sensor.monitor(on_finger):
        assert arrived.wait(5), "no finger message"
    assert seen[0] == (True, 260, False)


def test_monitor_callback_may_not_use_its_sensor(sensor):
    arrived = threading.Event()

    def on_finger(finger_on, info):
        try:
            sensor.contrast = 10
        finally:
            arrived.set()

    monitor = sensor.monitor(on_finger)
    assert arrived.wait(5), "no finger message"
    with pytest.raises(fpsensor.SensorError) as failure:
        monitor.stop()
    assert failure.value.code == 2
    assert sensor.contrast != 10


def test_new_monitor_replaces_the_old(sensor):
    first, second = threading.Event(), threading.Event()
    calls = []
    sensor.monitor(lambda on, info: (calls.append("first"), first.set()))
    assert first.wait(5)
    with sensor.monitor(lambda on, info: (calls.append("second"), second.set())):
        assert second.wait(5)
        count = calls.count("first")
    assert calls.count("first") == count


def test_version_and_texts():
    assert fpsensor.library_version() == fpsensor.__version__
    assert fpsensor.result_text(57) == "no finger on the sensor"
    assert fpsensor.result_text(12345) == "unknown result"


def test_records_have_the_headers_offsets():
    # (The sizes are checked as the package is imported.)
    assert _library.SensorInfo_.gain.offset == 36
    assert _library.SensorInfoEx_.storedText.offset == 4
    assert _library.SensorInfoEx_.width.offset == 28
    assert _library.SensorInfoEx_.releaseNumber.offset == 52
    assert _library.DeviceEntry_.zero.offset == 19
    assert _library.CaptureStatus_.result.offset == 12
