// The drawing surface: what the display bitmap needs from the system to show an 8-bit gray image
// in a window or a device context. On Windows that is GDI: a logical palette, the window's client
// rectangle and device context, and StretchDIBits. Elsewhere the window is the host's
// SensorWindowTarget, the device context its SensorSurface, and the stretched copy is our own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fpsensor.h"

namespace fpsensor::platform {

// The header of a device-independent bitmap, in the system's 40-byte little-endian layout.
struct BitmapInfoHeader {
  std::uint32_t size;
  std::int32_t width;
  std::int32_t height;  // positive: the rows are stored bottom row first
  std::uint16_t planes;
  std::uint16_t bitCount;
  std::uint32_t compression;  // 0: uncompressed
  std::uint32_t sizeImage;
  std::int32_t xPelsPerMeter;
  std::int32_t yPelsPerMeter;
  std::uint32_t clrUsed;
  std::uint32_t clrImportant;
};

// One colour-table entry of a bitmap.
struct RgbQuad {
  std::uint8_t blue;
  std::uint8_t green;
  std::uint8_t red;
  std::uint8_t reserved;
};

// The format block of an 8-bit bitmap: its header and a full colour table.
struct BitmapInfo256 {
  BitmapInfoHeader header;
  RgbQuad colors[256];
};

// One entry of a logical palette.
struct PaletteEntry {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
  std::uint8_t flags;
};

static_assert(sizeof(BitmapInfoHeader) == 40, "BitmapInfoHeader layout");
static_assert(offsetof(BitmapInfoHeader, size) == 0, "BitmapInfoHeader layout");
static_assert(offsetof(BitmapInfoHeader, width) == 4, "BitmapInfoHeader layout");
static_assert(offsetof(BitmapInfoHeader, height) == 8, "BitmapInfoHeader layout");
static_assert(offsetof(BitmapInfoHeader, planes) == 12, "BitmapInfoHeader layout");
static_assert(offsetof(BitmapInfoHeader, bitCount) == 14, "BitmapInfoHeader layout");
static_assert(offsetof(BitmapInfoHeader, compression) == 16, "BitmapInfoHeader layout");
static_assert(offsetof(BitmapInfoHeader, sizeImage) == 20, "BitmapInfoHeader layout");
static_assert(offsetof(BitmapInfoHeader, xPelsPerMeter) == 24, "BitmapInfoHeader layout");
static_assert(offsetof(BitmapInfoHeader, yPelsPerMeter) == 28, "BitmapInfoHeader layout");
static_assert(offsetof(BitmapInfoHeader, clrUsed) == 32, "BitmapInfoHeader layout");
static_assert(offsetof(BitmapInfoHeader, clrImportant) == 36, "BitmapInfoHeader layout");

static_assert(sizeof(RgbQuad) == 4, "RgbQuad layout");
static_assert(offsetof(RgbQuad, blue) == 0, "RgbQuad layout");
static_assert(offsetof(RgbQuad, green) == 1, "RgbQuad layout");
static_assert(offsetof(RgbQuad, red) == 2, "RgbQuad layout");
static_assert(offsetof(RgbQuad, reserved) == 3, "RgbQuad layout");

static_assert(sizeof(BitmapInfo256) == 1064, "BitmapInfo256 layout");
static_assert(offsetof(BitmapInfo256, header) == 0, "BitmapInfo256 layout");
static_assert(offsetof(BitmapInfo256, colors) == 40, "BitmapInfo256 layout");

static_assert(sizeof(PaletteEntry) == 4, "PaletteEntry layout");
static_assert(offsetof(PaletteEntry, red) == 0, "PaletteEntry layout");
static_assert(offsetof(PaletteEntry, green) == 1, "PaletteEntry layout");
static_assert(offsetof(PaletteEntry, blue) == 2, "PaletteEntry layout");
static_assert(offsetof(PaletteEntry, flags) == 3, "PaletteEntry layout");

// A logical palette object of the system (an HPALETTE on Windows); only handled by pointer.
struct LogicalPalette;

void DeleteLogicalPalette(LogicalPalette* palette) noexcept;

struct LogicalPaletteDeleter {
  void operator()(LogicalPalette* palette) const noexcept { DeleteLogicalPalette(palette); }
};
using LogicalPalettePtr = std::unique_ptr<LogicalPalette, LogicalPaletteDeleter>;

// Makes a logical palette of the 256 entries; null when it cannot be made.
LogicalPalettePtr CreateLogicalPalette(std::span<const PaletteEntry, 256> entries);

// Copies the first entries of the palette, as the system holds them, into out; returns how many
// it copied.
std::size_t ReadPaletteEntries(const LogicalPalette& palette, std::span<PaletteEntry> out);

// Puts the window's client rectangle, origin (0, 0), into rect. False, and rect not to be used,
// for a null window or an invalid one, and on POSIX for a window without a surface.
bool GetClientRectangle(SensorWindow window, SensorRect& rect);

// The device context of a window's client area, held for this object's lifetime (GetDC and
// ReleaseDC on Windows; the window's surface, which may be null, on POSIX). Null for a null
// window: on Windows that would otherwise be the whole screen's context.
class WindowContext {
 public:
  explicit WindowContext(SensorWindow window);
  ~WindowContext();
  WindowContext(const WindowContext&) = delete;
  WindowContext& operator=(const WindowContext&) = delete;

  SensorSurfaceHandle handle() const { return context_; }

 private:
  [[maybe_unused]] SensorWindow window_;  // needed to give the context back on Windows only
  SensorSurfaceHandle context_;
};

// Shows columns 0 to sourceWidth - 1 and rows 0 to sourceHeight - 1 (counted from the bottom,
// the bitmap's origin) of the bitmap described by info and bits in rectangle dest of the
// context: origin (left, top), size right - left by bottom - top. The palette is selected into
// the context as its foreground palette and realized, the stretch mode is set to halftone, and
// the previous palette is put back as a background palette afterwards. Without info or bits
// nothing is copied.
//
// On POSIX the surface takes true colour, so the palette is not consulted: the bitmap's colour
// table gives each pixel's colour, as with DIB_RGB_COLORS. The copy samples the nearest source
// pixel (the one under the centre of each destination pixel) instead of averaging, which gives
// the same result 1:1 and over areas of one value. A negative width or height mirrors the image
// and covers left + width + 1 to left (or top + height + 1 to top), as GDI does. Everything is
// clipped to the surface; only uncompressed 8-bit bottom-up bitmaps are drawn.
void StretchGrayImage(SensorSurfaceHandle context, const SensorRect& dest,
                      const LogicalPalette& palette, const BitmapInfo256* info,
                      const std::uint8_t* bits, std::int32_t sourceWidth,
                      std::int32_t sourceHeight);

}  // namespace fpsensor::platform
