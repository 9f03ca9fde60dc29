/*
 * Turns top-down gray images into bottom-up bitmap rows and paints them stretched to a target
 * rectangle. SetSize has to come first: it fixes the dimensions that SetImage copies by and
 * creates the palette. SetImage can then be called for each new image of that size. Draw and
 * DrawTo differ in whose context they use, but both settle a target rectangle, require a palette
 * and end in Paint.
 */
#include "imaging/gray_bitmap.h"

#include <cstring>
#include <limits>
#include <new>

namespace fpsensor::imaging {

std::array<platform::PaletteEntry, 256> GrayPaletteEntries() {
  std::array<platform::PaletteEntry, 256> entries{};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto level = static_cast<std::uint8_t>(i);
    entries[i] = platform::PaletteEntry{level, level, level, 0};
  }
  return entries;
}

GrayBitmap::GrayBitmap(SensorWindow window) : window_(window) {}

GrayBitmap::~GrayBitmap() {
  Release();
}

void GrayBitmap::SetSize(std::int32_t width, std::int32_t height) {
  Release();
  const std::int32_t rowWidth = RowWidth(width);
  // The product is taken in 64 bits because 50000 x 50000, for example, would overflow 32.
  if (rowWidth <= 0 || height <= 0 ||
      static_cast<std::int64_t>(width) * height > std::numeric_limits<std::int32_t>::max()) {
    header_ = {};
    // The zero height also makes a later SetImage return before it allocates.
    width_ = height_ = rowWidth_ = 0;
    return;
  }
  width_ = width;
  height_ = height;
  rowWidth_ = rowWidth;

  header_ = {};
  header_.size = sizeof(platform::BitmapInfoHeader);
  header_.width = rowWidth;
  header_.height = height;  // positive: bottom row first
  header_.planes = 1;
  header_.bitCount = 8;
  header_.compression = 0;
  // The width as given, not the row width: what the image handed in occupies.
  header_.sizeImage = static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height);
  header_.clrUsed = 256;
  header_.clrImportant = 256;

  info_.reset(new (std::nothrow) platform::BitmapInfo256);
  if (info_ != nullptr) {
    info_->header = header_;
    for (std::size_t i = 0; i < std::size(info_->colors); ++i) {
      const auto level = static_cast<std::uint8_t>(i);
      info_->colors[i] = platform::RgbQuad{level, level, level, 0};
    }
  }
  palette_ = platform::CreateLogicalPalette(GrayPaletteEntries());
}

void GrayBitmap::SetImage(const std::uint8_t* image) {
  pixels_.reset();
  if (image == nullptr || height_ <= 0) {
    return;
  }
  const auto rowWidth = static_cast<std::size_t>(rowWidth_);
  const auto width = static_cast<std::size_t>(width_);
  const auto height = static_cast<std::size_t>(height_);
  pixels_.reset(new (std::nothrow) std::uint8_t[height * rowWidth]);
  if (pixels_ == nullptr) {
    return;
  }
  for (std::size_t k = 0; k < height; ++k) {
    // The source advances by the full width, the destination by the row width. With width 402 and
    // height 300, stored row 0 takes 400 bytes from offset 299 * 402, and the last two samples are
    // dropped.
    std::memcpy(pixels_.get() + k * rowWidth, image + (height - 1 - k) * width, rowWidth);
  }
}

void GrayBitmap::Draw(const SensorRect* rect) {
  if (window_ == nullptr) {
    return;
  }
  // A failed client-rectangle query leaves an empty target, which paints nothing.
  SensorRect target{};
  if (rect != nullptr) {
    target = *rect;
  } else {
    platform::GetClientRectangle(window_, target);
  }
  const platform::WindowContext context(window_);
  if (palette_ != nullptr) {
    Paint(context.handle(), target);
  }
}

void GrayBitmap::DrawTo(SensorSurfaceHandle context, const SensorRect* rect) {
  SensorRect target{};
  if (rect != nullptr) {
    // Unlike in Draw, a failed query ends the call here.
    target = *rect;
  } else if (!platform::GetClientRectangle(window_, target)) {
    return;
  }
  if (palette_ != nullptr) {
    Paint(context, target);
  }
}

void GrayBitmap::Paint(SensorSurfaceHandle context, const SensorRect& target) const {
  platform::StretchGrayImage(context, target, *palette_, info_.get(), pixels_.get(), rowWidth_,
                             height_);
}

// The header and dimensions keep their values; the null palette is what stops painting until
// SetSize succeeds again.
void GrayBitmap::Release() {
  info_.reset();
  pixels_.reset();
  palette_.reset();
}

}  // namespace fpsensor::imaging
