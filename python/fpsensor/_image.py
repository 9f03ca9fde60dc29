"""Image files: PNG (8-bit gray, written with zlib) or PGM, by the file's extension."""

import os
import struct
import tempfile
import zlib

from ._library import IMAGE_HEIGHT, IMAGE_SIZE, IMAGE_WIDTH


def _pixels(image):
    data = bytes(image.tobytes() if hasattr(image, "tobytes") else image)
    if len(data) != IMAGE_SIZE:
        raise ValueError(f"an image has {IMAGE_SIZE} bytes, not {len(data)}")
    return data


def _chunk(kind, body):
    return (struct.pack(">I", len(body)) + kind + body +
            struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))


def png_bytes(image):
    """The image as a PNG file: 8-bit gray, every row with filter 0."""
    data = _pixels(image)
    rows = b"".join(b"\0" + data[y * IMAGE_WIDTH:(y + 1) * IMAGE_WIDTH]
                    for y in range(IMAGE_HEIGHT))
    header = struct.pack(">IIBBBBB", IMAGE_WIDTH, IMAGE_HEIGHT, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) +
            _chunk(b"IDAT", zlib.compress(rows, 9)) + _chunk(b"IEND", b""))


def pgm_bytes(image):
    return b"P5\n%d %d\n255\n" % (IMAGE_WIDTH, IMAGE_HEIGHT) + _pixels(image)


def image_format(path):
    """"png" or "pgm" by the path's extension, else None."""
    extension = os.path.splitext(os.fspath(path))[1].lower()
    return {".png": "png", ".pgm": "pgm"}.get(extension)


def save_image(path, image):
    """Writes an image from capture() as PNG or PGM, by the extension, under a temporary name
    that is then renamed, so no half-written file is ever left at path."""
    kind = image_format(path)
    if kind is None:
        raise ValueError(f"an image file ends in .png or .pgm: {os.fspath(path)}")
    content = png_bytes(image) if kind == "png" else pgm_bytes(image)
    directory = os.path.dirname(os.path.abspath(os.fspath(path)))
    descriptor, temporary = tempfile.mkstemp(prefix=".fpsensor-", dir=directory)
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(content)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
