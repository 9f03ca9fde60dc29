#include <algorithm>
#include <new>

#include "platform/drawing_surface.h"

namespace fpsensor::platform {

// A true-colour surface has nothing to realize a palette into; the object only carries the
// entries it was made from.
struct LogicalPalette {
  PaletteEntry entries[256];
};

void DeleteLogicalPalette(LogicalPalette* palette) noexcept {
  delete palette;
}

LogicalPalettePtr CreateLogicalPalette(std::span<const PaletteEntry, 256> entries) {
  LogicalPalettePtr palette(new (std::nothrow) LogicalPalette);
  if (palette != nullptr) {
    std::copy(entries.begin(), entries.end(), palette->entries);
  }
  return palette;
}

std::size_t ReadPaletteEntries(const LogicalPalette& palette, std::span<PaletteEntry> out) {
  const std::size_t count = std::min(out.size(), std::size(palette.entries));
  std::copy_n(palette.entries, count, out.begin());
  return count;
}

bool GetClientRectangle(SensorWindow window, SensorRect& rect) {
  if (window == nullptr || window->surface == nullptr) {
    return false;
  }
  rect = SensorRect{0, 0, window->surface->width, window->surface->height};
  return true;
}

WindowContext::WindowContext(SensorWindow window)
    : window_(window), context_(window != nullptr ? window->surface : nullptr) {}

// The host's surface is not lent out: there is nothing to give back.
WindowContext::~WindowContext() {}

namespace {

// One axis of the destination: the span of surface coordinates it covers, and whether the image
// runs backwards along it.
struct Axis {
  std::int64_t first;   // lowest surface coordinate covered
  std::int64_t length;  // number of destination pixels
  bool mirrored;
};

Axis MakeAxis(std::int32_t origin, std::int32_t end) {
  const std::int64_t size = static_cast<std::int64_t>(end) - origin;
  if (size < 0) {
    return Axis{origin + size + 1, -size, true};
  }
  return Axis{origin, size, false};
}

// The source index shown at destination index i (0 to length - 1) of the axis: the source pixel
// under the destination pixel's centre. Unsigned 64-bit: (2i + 1) < 2^33 and source < 2^31.
std::int64_t SourceIndex(const Axis& axis, std::int64_t i, std::int64_t source) {
  const auto step = static_cast<std::uint64_t>(axis.mirrored ? axis.length - 1 - i : i);
  const auto length = static_cast<std::uint64_t>(axis.length);
  return static_cast<std::int64_t>((2 * step + 1) * static_cast<std::uint64_t>(source) /
                                   (2 * length));
}

bool UsableSurface(const SensorSurface& surface) {
  return surface.pixels != nullptr && surface.width > 0 && surface.height > 0 &&
         static_cast<std::int64_t>(surface.stride) >= static_cast<std::int64_t>(surface.width) * 4;
}

bool DrawableBitmap(const BitmapInfoHeader& header) {
  return header.size >= sizeof(BitmapInfoHeader) && header.planes == 1 && header.bitCount == 8 &&
         header.compression == 0 && header.width > 0 && header.height > 0;
}

}  // namespace

void StretchGrayImage(SensorSurfaceHandle context, const SensorRect& dest,
                      const LogicalPalette& /*palette*/, const BitmapInfo256* info,
                      const std::uint8_t* bits, std::int32_t sourceWidth,
                      std::int32_t sourceHeight) {
  if (context == nullptr || info == nullptr || bits == nullptr || !UsableSurface(*context) ||
      !DrawableBitmap(info->header)) {
    return;
  }
  const std::int64_t width = std::min(sourceWidth, info->header.width);
  const std::int64_t height = std::min(sourceHeight, info->header.height);
  const Axis columns = MakeAxis(dest.left, dest.right);
  const Axis rows = MakeAxis(dest.top, dest.bottom);
  if (width <= 0 || height <= 0 || columns.length == 0 || rows.length == 0) {
    return;
  }
  // Bitmap rows are padded to whole 32-bit words.
  const std::int64_t bitsStride = (static_cast<std::int64_t>(info->header.width) + 3) / 4 * 4;

  const std::int64_t x0 = std::max<std::int64_t>(columns.first, 0);
  const std::int64_t x1 = std::min<std::int64_t>(columns.first + columns.length, context->width);
  const std::int64_t y0 = std::max<std::int64_t>(rows.first, 0);
  const std::int64_t y1 = std::min<std::int64_t>(rows.first + rows.length, context->height);
  for (std::int64_t y = y0; y < y1; ++y) {
    // Source row r counted from the top of the shown area is stored row height - 1 - r.
    const std::int64_t stored = height - 1 - SourceIndex(rows, y - rows.first, height);
    const std::uint8_t* source = bits + stored * bitsStride;
    std::uint8_t* out = context->pixels + y * context->stride + x0 * 4;
    for (std::int64_t x = x0; x < x1; ++x, out += 4) {
      const RgbQuad& color = info->colors[source[SourceIndex(columns, x - columns.first, width)]];
      out[0] = color.blue;
      out[1] = color.green;
      out[2] = color.red;
      out[3] = 0;
    }
  }
}

}  // namespace fpsensor::platform
