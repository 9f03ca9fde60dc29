// GrayBitmap: one 8-bit gray image held as a bottom-up device-independent bitmap with a 256-level
// gray palette, drawn stretched into a window or a device context. The layout (header, format
// block, palette entries, stored rows) is plain data; only drawing goes through the platform.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "fpsensor.h"
#include "platform/drawing_surface.h"

namespace fpsensor::imaging {

// The stored width of a row: the image width cut down to a multiple of 4 (260 stays 260, 402
// gives 400), so that rows need no padding.
constexpr std::int32_t RowWidth(std::int32_t width) {
  return width - width % 4;
}

// Entry i is gray level i: red, green and blue all i, flags 0.
std::array<platform::PaletteEntry, 256> GrayPaletteEntries();

class GrayBitmap {
 public:
  // The window is the caller's; null is allowed (Draw then does nothing).
  explicit GrayBitmap(SensorWindow window = nullptr);
  ~GrayBitmap();
  GrayBitmap(const GrayBitmap&) = delete;
  GrayBitmap& operator=(const GrayBitmap&) = delete;

  // Releases everything, then sets up the header, the format block and the palette for images of
  // width x height bytes. A size with nothing to show (row width or height not positive) or too
  // large to address (width x height above 2^31 - 1) leaves the bitmap empty.
  void SetSize(std::int32_t width, std::int32_t height);

  // Replaces the pixels with image (width x height bytes, top row first): stored row k takes the
  // first row-width bytes of image row height - 1 - k. A null image, or a failed allocation,
  // leaves the bitmap without pixels.
  void SetImage(const std::uint8_t* image);

  // Paints into the own window: into rect, or its whole client area when rect is null.
  void Draw(const SensorRect* rect);

  // Paints into the caller's context: into rect, or the own window's client area when rect is
  // null (nothing without a window).
  void DrawTo(SensorSurfaceHandle context, const SensorRect* rect);

  // Frees the pixels, the format block and the palette; harmless when called again.
  void Release();

  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  std::int32_t rowWidth() const { return rowWidth_; }
  const platform::BitmapInfoHeader& header() const { return header_; }
  // Null while empty, or when the allocation failed.
  const platform::BitmapInfo256* info() const { return info_.get(); }
  // height x row width bytes, bottom row first; null while there is no image.
  const std::uint8_t* pixels() const { return pixels_.get(); }
  const platform::LogicalPalette* palette() const { return palette_.get(); }

 private:
  void Paint(SensorSurfaceHandle context, const SensorRect& target) const;

  platform::BitmapInfoHeader header_{};
  std::unique_ptr<std::uint8_t[]> pixels_;
  std::unique_ptr<platform::BitmapInfo256> info_;
  platform::LogicalPalettePtr palette_;
  SensorWindow window_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t rowWidth_ = 0;
};

}  // namespace fpsensor::imaging
