"""fpsensor: USB fingerprint sensors of the fpsensor family, through the library's C interface.

    import fpsensor
    with fpsensor.Sensor() as sensor:       # opens the first device found
        sensor.calibrate()                  # once for a new sensor
        image = sensor.capture(timeout=10.0, quality=50)   # 300 x 260 numpy.uint8
        fpsensor.save_image("print.png", image)

Every failed operation raises SensorError (code, meaning). The C library is found through
FPSENSOR_LIBRARY (its file), beside this package, or by the system's search; LibraryError says
when it is not. FPSENSOR_SIMULATOR=1 gives a simulated sensor (see the host guide).
"""

from ._image import save_image
from ._library import ANY_DEVICE, IMAGE_HEIGHT, IMAGE_SIZE, IMAGE_WIDTH, LibraryError
from ._sensor import (Device, Info, Monitor, Sensor, SensorError, SensorInfo, SensorInfoEx,
                      devices, library_version, result_text)

__version__ = "0.1.0"

__all__ = [
    "ANY_DEVICE", "IMAGE_HEIGHT", "IMAGE_SIZE", "IMAGE_WIDTH", "Device", "Info", "LibraryError",
    "Monitor", "Sensor", "SensorError", "SensorInfo", "SensorInfoEx", "devices",
    "library_version", "result_text", "save_image",
]
