"""python3 -m fpsensor COMMAND: the fpsensor tool's commands through the Python package.

Exit status: 0, the library's result code on a failure, 64 bad arguments, 69 library not
loaded, 74 file not written, 130 interrupted."""

import argparse
import datetime
import json
import queue
import sys
import time

from . import _sensor
from ._image import image_format, save_image
from ._library import ANY_DEVICE, IMAGE_HEIGHT, IMAGE_WIDTH, LibraryError

EXIT_USAGE = 64
EXIT_LIBRARY = 69
EXIT_IO = 74
EXIT_INTERRUPTED = 130
_TIMEOUT = 54


class _Usage(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise _Usage(message)


def _number(low, high):
    def parse(text):
        if not text.isdigit() or not low <= int(text) <= high:
            raise argparse.ArgumentTypeError(f"a whole number from {low} to {high}, not {text!r}")
        return int(text)
    return parse


def _parser():
    common = _Parser(add_help=False)
    # Given before or after the command; a default here would let the command's parser
    # overwrite what was given before it.
    common.add_argument("--device", type=_number(0, 0xFFFFFFFF), default=argparse.SUPPRESS,
                        help="device index (default: search)")
    parser = _Parser(prog="python3 -m fpsensor", parents=[common],
                     description="Fingerprint sensors through the fpsensor library.")
    parser.add_argument("--version", action="store_true", help="print the version")
    commands = parser.add_subparsers(dest="command", parser_class=_Parser)
    commands.add_parser("list", parents=[common], help="the attached devices")
    info = commands.add_parser("info", parents=[common], help="SensorInfo and SensorInfoEx")
    info.add_argument("--json", action="store_true", help="print one JSON object")
    capture = commands.add_parser("capture", parents=[common], help="capture an image")
    capture.add_argument("file", nargs="?", help="the image file, .png or .pgm")
    capture.add_argument("--out", help="the image file (default fingerprint.png)")
    capture.add_argument("--timeout", type=_number(0, 0xFFFFFFFF), default=10000,
                         help="milliseconds to wait for a good frame (default 10000)")
    capture.add_argument("--quality", type=_number(0, 100), default=50,
                         help="the quality a frame must reach (default 50)")
    capture.add_argument("--single", action="store_true", help="one frame at once")
    capture.add_argument("--calibrate", action="store_true",
                         help="calibrate the exposure first (a new sensor needs it once)")
    monitor = commands.add_parser("monitor", parents=[common], help="finger-on and -off messages")
    monitor.add_argument("--seconds", type=_number(0, 86400), default=0)
    monitor.add_argument("--count", type=_number(0, 1000000), default=0)
    commands.add_parser("calibrate", parents=[common], help="automatic exposure")
    setter = commands.add_parser("set", parents=[common], help="set the imaging parameters")
    setter.add_argument("--brightness", type=_number(0, 100))
    setter.add_argument("--contrast", type=_number(0, 100))
    setter.add_argument("--gain", type=_number(1, 2))
    commands.add_parser("get", parents=[common], help="print the imaging parameters")
    strings = commands.add_parser("strings", parents=[common], help="a stored string")
    strings.add_argument("action", choices=["get", "set"])
    strings.add_argument("type", type=_number(0, 2))
    strings.add_argument("text", nargs="?")
    return parser


def _list(sensor, _arguments):
    found = sensor.devices()
    if not found:
        print("fpsensor: no device attached", file=sys.stderr)
    for device in found:
        print(f"{device.index}  {device.text}")
    return 0


def _info(sensor, arguments):
    info = sensor.info()
    d, e = info.device, info.extended
    if arguments.json:
        print(json.dumps({
            "sensorInfo": {"deviceCode": d.device_code, "width": d.width, "height": d.height,
                           "contrast": d.contrast, "brightness": d.brightness, "gain": d.gain},
            "sensorInfoEx": {"deviceIndex": e.device_index, "storedText": e.stored_text,
                             "width": e.width, "height": e.height, "contrast": e.contrast,
                             "brightness": e.brightness, "gain": e.gain,
                             "fixed500": e.fixed500, "releaseNumber": e.release_number},
        }, separators=(",", ":"), ensure_ascii=False))
        return 0
    release = e.release_number
    print(f"device index:    {e.device_index}\n"
          f"stored text:     {e.stored_text}\n"
          f"image size:      {d.width} x {d.height}\n"
          f"brightness:      {d.brightness}\n"
          f"contrast:        {d.contrast}\n"
          f"gain:            {d.gain}\n"
          f"release number:  {release >> 8:x}.{release & 0xFF:02x}\n"
          f"device code:     {d.device_code}")
    return 0


def _capture(sensor, arguments):
    if arguments.calibrate:
        sensor.calibrate()
    started = time.monotonic()
    qualities = []
    if arguments.single:
        image = sensor.capture_single()
    else:
        try:
            image = sensor.capture(arguments.timeout / 1000, arguments.quality,
                                   progress=lambda quality, result: qualities.append(quality)
                                   if result == 0 else None)
        except _sensor.SensorError as error:
            # Frames came but none came near the threshold: the exposure is wrong.
            if error.code == _TIMEOUT and qualities and max(qualities) * 2 < arguments.quality:
                print(f"fpsensor: capture: the best frame reached quality {max(qualities)} of "
                      f"the {arguments.quality} needed; calibrate the exposure for this sensor "
                      "(capture --calibrate, or the calibrate command) and try again",
                      file=sys.stderr)
            raise
    elapsed = round((time.monotonic() - started) * 1000)
    try:
        save_image(arguments.out, image)
    except OSError as error:
        print(f"fpsensor: capture: cannot write {arguments.out}: {error.strerror or error}",
              file=sys.stderr)
        return EXIT_IO
    kind = image_format(arguments.out).upper()
    print(f"image: {arguments.out} ({IMAGE_WIDTH} x {IMAGE_HEIGHT}, {kind})")
    if arguments.single:
        print("quality: not measured (single capture)")
    else:
        print(f"quality: {qualities[-1] if qualities else 0}")
    print(f"time: {elapsed} ms")
    return 0


def _monitor(sensor, arguments):
    arrived = queue.Queue()
    deadline = time.monotonic() + arguments.seconds if arguments.seconds else None
    seen = 0
    with sensor.monitor(lambda on, info: arrived.put((on, info.device_index))):
        while not arguments.count or seen < arguments.count:
            wait = 0.1 if deadline is None else min(0.1, deadline - time.monotonic())
            if wait <= 0:
                break
            try:
                on, index = arrived.get(timeout=wait)
            except queue.Empty:
                continue
            seen += 1
            stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S.%f")[:-3]
            print(f"{stamp}  finger {'on' if on else 'off'}  (device {index})", flush=True)
    return 0


def _parameters(sensor, contrast=True):
    print(f"brightness: {sensor.brightness}")
    if contrast:
        print(f"contrast: {sensor.contrast}")
    print(f"gain: {sensor.gain}")
    return 0


def _calibrate(sensor, _arguments):
    try:
        sensor.calibrate()
    except _sensor.SensorError:
        print("fpsensor: calibrate: no frame could be measured; brightness and gain are left as "
              "they were", file=sys.stderr)
        raise
    return _parameters(sensor, contrast=False)


def _set(sensor, arguments):
    # The gain first: the exposure that a brightness gives depends on it.
    if arguments.gain is not None:
        sensor.gain = arguments.gain
    if arguments.brightness is not None:
        sensor.brightness = arguments.brightness
    if arguments.contrast is not None:
        sensor.contrast = arguments.contrast
    return _parameters(sensor)


def _get(sensor, _arguments):
    return _parameters(sensor)


def _strings(sensor, arguments):
    if arguments.action == "set":
        sensor.strings[arguments.type] = arguments.text
    print(sensor.strings[arguments.type])
    return 0


_COMMANDS = {"list": _list, "info": _info, "capture": _capture, "monitor": _monitor,
             "calibrate": _calibrate, "set": _set, "get": _get, "strings": _strings}


def _check(arguments):
    if arguments.command == "capture":
        if arguments.file and arguments.out:
            raise _Usage("give the image file once, as FILE or with --out")
        arguments.out = arguments.file or arguments.out or "fingerprint.png"
        if image_format(arguments.out) is None:
            raise _Usage(f"the image file ends in .png or .pgm: {arguments.out}")
    if arguments.command == "set" and (arguments.brightness, arguments.contrast,
                                       arguments.gain) == (None, None, None):
        raise _Usage("set needs --brightness, --contrast or --gain")
    if arguments.command == "strings":
        if (arguments.action == "set") != (arguments.text is not None):
            raise _Usage('strings takes "get TYPE" or "set TYPE TEXT"')
        limit = 20 if arguments.type == 2 else 25
        if arguments.text is not None and len(arguments.text) > limit:
            raise _Usage(f"type {arguments.type} holds {limit} characters at most, "
                         f"not {len(arguments.text)}")


def main(argv=None):
    try:
        arguments = _parser().parse_args(argv)
        if arguments.version:
            print(f"fpsensor {__import__('fpsensor').__version__}")
            return 0
        if arguments.command is None:
            raise _Usage("no command given")
        _check(arguments)
    except _Usage as error:
        print(f"fpsensor: {error} (see python3 -m fpsensor --help)", file=sys.stderr)
        return EXIT_USAGE
    command = arguments.command
    try:
        device = getattr(arguments, "device", ANY_DEVICE)
        with _sensor.Sensor(device, open=command != "list") as sensor:
            return _COMMANDS[command](sensor, arguments)
    except LibraryError as error:
        print(f"fpsensor: {error}", file=sys.stderr)
        return EXIT_LIBRARY
    except _sensor.SensorError as error:
        print(f"fpsensor: {command}: {error}", file=sys.stderr)
        return error.code
    except KeyboardInterrupt:
        print("fpsensor: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
