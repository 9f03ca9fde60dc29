// What only the POSIX drawing surface does: its own stretch (nearest source pixel), its checks of
// the host's surface, and windows that have no surface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "imaging/gray_bitmap.h"
#include "platform/drawing_surface.h"

namespace fpsensor::imaging {
namespace {

constexpr std::uint8_t kMarker = 0xA5;

std::size_t Area(int width, int height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

// A surface whose rows carry 8 bytes of padding past the last pixel, to see that none is written.
struct PaddedSurface {
  PaddedSurface(int width, int height)
      : bytes(static_cast<std::size_t>(width * 4 + 8) * height, kMarker),
        surface{bytes.data(), width, height, width * 4 + 8} {}

  // Blue channel of each pixel, top row first; kMarker where nothing was drawn.
  std::vector<int> Blue() const {
    std::vector<int> levels;
    for (int y = 0; y < surface.height; ++y) {
      for (int x = 0; x < surface.width; ++x) {
        levels.push_back(
            bytes[static_cast<std::size_t>(y) * surface.stride + static_cast<std::size_t>(x) * 4]);
      }
    }
    return levels;
  }
  bool PaddingUntouched() const {
    for (int y = 0; y < surface.height; ++y) {
      for (int i = surface.width * 4; i < surface.stride; ++i) {
        if (bytes[static_cast<std::size_t>(y) * surface.stride + i] != kMarker) {
          return false;
        }
      }
    }
    return true;
  }

  std::vector<std::uint8_t> bytes;
  SensorSurface surface;
};

// Rows top to bottom: 30 31 32 33 / 20 21 22 23 / 10 11 12 13.
std::vector<std::uint8_t> Small() {
  return {30, 31, 32, 33, 20, 21, 22, 23, 10, 11, 12, 13};
}

TEST(PosixStretch, EachDestinationPixelShowsTheSourcePixelUnderItsCentre) {
  const std::vector<std::uint8_t> image = Small();
  GrayBitmap bitmap;
  bitmap.SetSize(4, 3);
  bitmap.SetImage(image.data());
  const struct {
    const char* name;
    int width;
    int height;
    std::vector<int> expected;
  } cases[] = {
      {"shrunk to 3 x 2", 3, 2, {30, 32, 33, 10, 12, 13}},
      {"doubled", 8, 6, {30, 30, 31, 31, 32, 32, 33, 33, 30, 30, 31, 31, 32, 32, 33, 33,
                         20, 20, 21, 21, 22, 22, 23, 23, 20, 20, 21, 21, 22, 22, 23, 23,
                         10, 10, 11, 11, 12, 12, 13, 13, 10, 10, 11, 11, 12, 12, 13, 13}},
      {"one pixel", 1, 1, {22}},
      {"one row, 6 wide", 6, 1, {20, 21, 21, 22, 23, 23}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PaddedSurface canvas(c.width, c.height);
    const SensorRect rect{0, 0, c.width, c.height};
    bitmap.DrawTo(&canvas.surface, &rect);
    EXPECT_EQ(canvas.Blue(), c.expected);
    EXPECT_TRUE(canvas.PaddingUntouched());
  }
}

TEST(PosixStretch, WritesTheGrayLevelToEveryChannelAndZeroToTheUnusedByte) {
  const std::vector<std::uint8_t> image = Small();
  GrayBitmap bitmap;
  bitmap.SetSize(4, 3);
  bitmap.SetImage(image.data());
  PaddedSurface canvas(4, 3);
  const SensorRect rect{0, 0, 4, 3};
  bitmap.DrawTo(&canvas.surface, &rect);
  // Pixel (3, 2), the last one.
  const std::uint8_t* last =
      &canvas.bytes[static_cast<std::size_t>(canvas.surface.stride) * 2 + 12];
  EXPECT_EQ(std::vector<int>(last, last + 4), (std::vector<int>{13, 13, 13, 0}));
}

// Rectangles at the ends of the 32-bit range: no overflow, nothing written outside the surface.
TEST(PosixStretch, ExtremeRectanglesStayWithinTheSurface) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const std::vector<std::uint8_t> image(Area(260, 300), 90);
  GrayBitmap bitmap;
  bitmap.SetSize(260, 300);
  bitmap.SetImage(image.data());
  const struct {
    SensorRect rect;
    int painted;
  } cases[] = {
      {{kMin, kMin, kMax, kMax}, 16 * 12},
      {{kMax, kMax, kMin, kMin}, 16 * 12},  // mirrored both ways: kMin + 1 to kMax
      {{kMax - 5, 0, kMax, 10}, 0},
      {{kMin, kMin, kMin + 3, kMin + 3}, 0},
      {{0, 0, kMin, kMin}, 1},  // mirrored: kMin + 1 to 0, so pixel (0, 0) only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rect.left) + "," + std::to_string(c.rect.top) + " to " +
                 std::to_string(c.rect.right) + "," + std::to_string(c.rect.bottom));
    PaddedSurface canvas(16, 12);
    bitmap.DrawTo(&canvas.surface, &c.rect);
    const std::vector<int> blue = canvas.Blue();
    EXPECT_TRUE(canvas.PaddingUntouched());
    EXPECT_EQ(std::count(blue.begin(), blue.end(), 90), c.painted);
    if (c.painted == 1) {
      EXPECT_EQ(blue[0], 90);
    }
  }
}

TEST(PosixStretch, UnusableSurfacesAndFormatsAreNotWritten) {
  const std::vector<std::uint8_t> image(Area(16, 8), 90);
  GrayBitmap bitmap;
  bitmap.SetSize(16, 8);
  bitmap.SetImage(image.data());
  ASSERT_NE(bitmap.info(), nullptr);
  ASSERT_NE(bitmap.palette(), nullptr);
  const SensorRect rect{0, 0, 16, 8};

  std::vector<std::uint8_t> bytes(Area(16 * 4, 8), kMarker);
  const SensorSurface surfaces[] = {
      {nullptr, 16, 8, 64},       {bytes.data(), 0, 8, 64},
      {bytes.data(), 16, 0, 64},  {bytes.data(), 16, 8, 60},  // rows shorter than the width
      {bytes.data(), 16, 8, -64},
  };
  for (SensorSurface surface : surfaces) {
    bitmap.DrawTo(&surface, &rect);
  }
  bitmap.DrawTo(nullptr, &rect);

  // Format blocks the stretch does not take: top-down, not 8-bit, compressed, too short.
  platform::BitmapInfo256 info = *bitmap.info();
  SensorSurface surface{bytes.data(), 16, 8, 64};
  for (int variant = 0; variant < 4; ++variant) {
    platform::BitmapInfo256 odd = info;
    switch (variant) {
      case 0:
        odd.header.height = -8;
        break;
      case 1:
        odd.header.bitCount = 24;
        break;
      case 2:
        odd.header.compression = 1;
        break;
      default:
        odd.header.size = 12;
        break;
    }
    platform::StretchGrayImage(&surface, rect, *bitmap.palette(), &odd, bitmap.pixels(), 16, 8);
  }
  EXPECT_EQ(bytes, std::vector<std::uint8_t>(Area(16 * 4, 8), kMarker));

  // The same surface and block, unaltered, is drawn: the cases above failed for their reason.
  platform::StretchGrayImage(&surface, rect, *bitmap.palette(), &info, bitmap.pixels(), 16, 8);
  EXPECT_EQ(bytes[0], 90);
}

TEST(PosixWindow, WindowWithoutSurfaceHasNoClientArea) {
  const std::vector<std::uint8_t> image(Area(16, 8), 90);
  SensorWindowTarget target{nullptr, nullptr};
  GrayBitmap bitmap(&target);
  bitmap.SetSize(16, 8);
  bitmap.SetImage(image.data());
  const SensorRect rect{0, 0, 16, 8};
  bitmap.Draw(nullptr);
  bitmap.Draw(&rect);

  PaddedSurface canvas(16, 8);
  bitmap.DrawTo(&canvas.surface, nullptr);
  EXPECT_EQ(canvas.Blue(), std::vector<int>(Area(16, 8), kMarker));
  // With a rectangle the context is drawn whatever the window is.
  bitmap.DrawTo(&canvas.surface, &rect);
  EXPECT_EQ(canvas.Blue(), std::vector<int>(Area(16, 8), 90));
}

}  // namespace
}  // namespace fpsensor::imaging
