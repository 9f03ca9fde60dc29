/*
 * Wraps GDI palettes, window device contexts and the stretched drawing of a palette image. Callers
 * hold a palette as an opaque LogicalPalette pointer that is really a GDI handle, so it is only
 * converted back and never dereferenced. A palette made by CreateLogicalPalette can be read back,
 * passed to StretchGrayImage, and finally given to DeleteLogicalPalette. Structures cross into GDI
 * by pointer casts, which the layout checks make possible.
 */
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "platform/drawing_surface.h"

namespace fpsensor::platform {

// The format block goes to StretchDIBits as it is, and palette entries are copied both ways.
static_assert(sizeof(BitmapInfoHeader) == sizeof(BITMAPINFOHEADER));
// Equal size alone would let two fields trade places unnoticed, so each offset is checked too; a
// mismatch stops the build instead of garbling the image.
static_assert(offsetof(BitmapInfoHeader, size) == offsetof(BITMAPINFOHEADER, biSize));
static_assert(offsetof(BitmapInfoHeader, width) == offsetof(BITMAPINFOHEADER, biWidth));
static_assert(offsetof(BitmapInfoHeader, height) == offsetof(BITMAPINFOHEADER, biHeight));
static_assert(offsetof(BitmapInfoHeader, planes) == offsetof(BITMAPINFOHEADER, biPlanes));
static_assert(offsetof(BitmapInfoHeader, bitCount) == offsetof(BITMAPINFOHEADER, biBitCount));
static_assert(offsetof(BitmapInfoHeader, compression) == offsetof(BITMAPINFOHEADER, biCompression));
static_assert(offsetof(BitmapInfoHeader, sizeImage) == offsetof(BITMAPINFOHEADER, biSizeImage));
static_assert(offsetof(BitmapInfoHeader, xPelsPerMeter) ==
              offsetof(BITMAPINFOHEADER, biXPelsPerMeter));
static_assert(offsetof(BitmapInfoHeader, yPelsPerMeter) ==
              offsetof(BITMAPINFOHEADER, biYPelsPerMeter));
static_assert(offsetof(BitmapInfoHeader, clrUsed) == offsetof(BITMAPINFOHEADER, biClrUsed));
static_assert(offsetof(BitmapInfoHeader, clrImportant) ==
              offsetof(BITMAPINFOHEADER, biClrImportant));
static_assert(sizeof(RgbQuad) == sizeof(RGBQUAD));
static_assert(offsetof(RgbQuad, blue) == offsetof(RGBQUAD, rgbBlue));
static_assert(offsetof(RgbQuad, green) == offsetof(RGBQUAD, rgbGreen));
static_assert(offsetof(RgbQuad, red) == offsetof(RGBQUAD, rgbRed));
static_assert(offsetof(RgbQuad, reserved) == offsetof(RGBQUAD, rgbReserved));
static_assert(offsetof(BitmapInfo256, colors) == offsetof(BITMAPINFO, bmiColors));
// ReadPaletteEntries lets GDI write straight into an array of PaletteEntry, so the size must match
// for the array stride and the offsets for the colours.
static_assert(sizeof(PaletteEntry) == sizeof(PALETTEENTRY));
static_assert(offsetof(PaletteEntry, red) == offsetof(PALETTEENTRY, peRed));
static_assert(offsetof(PaletteEntry, green) == offsetof(PALETTEENTRY, peGreen));
static_assert(offsetof(PaletteEntry, blue) == offsetof(PALETTEENTRY, peBlue));
static_assert(offsetof(PaletteEntry, flags) == offsetof(PALETTEENTRY, peFlags));

namespace {

HPALETTE ToHandle(const LogicalPalette* palette) {
  // The const is cast away only because GDI handles are not const; no memory is reached through
  // the pointer.
  return reinterpret_cast<HPALETTE>(const_cast<LogicalPalette*>(palette));
}

// A LOGPALETTE with all 256 entries in place of its one-entry array.
struct LogPalette256 {
  WORD version;
  WORD numEntries;
  PALETTEENTRY entries[256];
};
// CreatePalette reads this through a LOGPALETTE pointer, so the entries must begin exactly where
// its one-entry array does.
static_assert(offsetof(LogPalette256, version) == offsetof(LOGPALETTE, palVersion));
static_assert(offsetof(LogPalette256, numEntries) == offsetof(LOGPALETTE, palNumEntries));
static_assert(offsetof(LogPalette256, entries) == offsetof(LOGPALETTE, palPalEntry));

}  // namespace

void DeleteLogicalPalette(LogicalPalette* palette) noexcept {
  if (palette != nullptr) {
    DeleteObject(ToHandle(palette));
  }
}

LogicalPalettePtr CreateLogicalPalette(std::span<const PaletteEntry, 256> entries) {
  // The description is needed only while the palette is made.
  const std::unique_ptr<LogPalette256> description(new (std::nothrow) LogPalette256);
  // Allocation does not throw here: running out of memory gives an empty pointer, the same result
  // as a failed CreatePalette.
  if (description == nullptr) {
    return nullptr;
  }
  // The version number that GDI defines for LOGPALETTE.
  description->version = 0x300;
  description->numEntries = 256;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    description->entries[i] =
        PALETTEENTRY{entries[i].red, entries[i].green, entries[i].blue, entries[i].flags};
  }
  const HPALETTE palette = CreatePalette(reinterpret_cast<const LOGPALETTE*>(description.get()));
  return LogicalPalettePtr(reinterpret_cast<LogicalPalette*>(palette));
}

std::size_t ReadPaletteEntries(const LogicalPalette& palette, std::span<PaletteEntry> out) {
  // Never asks for more than out can hold, nor for more than 256: a span of 16 reads 16 entries,
  // one of 300 reads 256.
  const auto wanted = static_cast<UINT>(std::min<std::size_t>(out.size(), 256));
  return GetPaletteEntries(ToHandle(&palette), 0, wanted,
                           reinterpret_cast<PALETTEENTRY*>(out.data()));
}

bool GetClientRectangle(SensorWindow window, SensorRect& rect) {
  // A null window is refused before GDI is asked; rect is meaningful only when the result is true.
  return window != nullptr && GetClientRect(window, &rect) != FALSE;
}

// GetDC(nullptr) would return the context of the whole screen, so a null window gets no context
// instead.
WindowContext::WindowContext(SensorWindow window)
    : window_(window), context_(window != nullptr ? GetDC(window) : nullptr) {}

WindowContext::~WindowContext() {
  // Null when there was no window or GetDC failed; otherwise the context goes back with the same
  // window it came from.
  if (context_ != nullptr) {
    ReleaseDC(window_, context_);
  }
}

void StretchGrayImage(SensorSurfaceHandle context, const SensorRect& dest,
                      const LogicalPalette& palette, const BitmapInfo256* info,
                      const std::uint8_t* bits, std::int32_t sourceWidth,
                      std::int32_t sourceHeight) {
  // Selecting comes before realizing, which maps the context's current palette to the system's.
  // The previous one is kept for restoring at the end.
  const HPALETTE previous = SelectPalette(context, ToHandle(&palette), FALSE);
  RealizePalette(context);
  SetStretchBltMode(context, HALFTONE);
  // Without an image the palette is still selected and realized; only the drawing is skipped.
  if (info != nullptr && bits != nullptr) {
    // Sizes wrap as GDI's int arguments would; computed wide to keep the subtraction defined.
    const auto width = static_cast<int>(static_cast<std::int64_t>(dest.right) - dest.left);
    // A top of 10 and a bottom of 250 give 240; swapped they give -240, and StretchDIBits mirrors
    // the image when the signs of source and destination heights differ.
    const auto height = static_cast<int>(static_cast<std::int64_t>(dest.bottom) - dest.top);
    StretchDIBits(context, dest.left, dest.top, width, height, 0, 0, sourceWidth, sourceHeight,
                  bits, reinterpret_cast<const BITMAPINFO*>(info), DIB_RGB_COLORS, SRCCOPY);
  }
  // Null means the selection failed and there is nothing to undo. Otherwise the caller's palette
  // must leave the context, because a palette should not be deleted while still selected.
  if (previous != nullptr) {
    SelectPalette(context, previous, TRUE);
  }
}

}  // namespace fpsensor::platform
