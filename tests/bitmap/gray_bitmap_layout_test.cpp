// The plain-data side of GrayBitmap: header, format block, palette and stored rows.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/gray_bitmap.h"

namespace fpsensor::imaging {
namespace {

// An image whose every row and column differ, so a row taken from the wrong place shows.
std::vector<std::uint8_t> Pattern(int width, int height) {
  std::vector<std::uint8_t> image(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Going one column right adds 3 and one row down adds 1, modulo 255, so at width 8 pixel (2,
      // 1) is 7 and pixel (2, 2) is 8. The cast on y makes the index arithmetic run in size_t
      // rather than int.
      image[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>((x * 3 + y) % 255);
    }
  }
  return image;
}

// One size given to SetSize and what the bitmap must report for it. rowWidth is width rounded down
// to a multiple of 4, so 402 gives 400, 7 gives 4, and 260 stays as it is.
struct SizeCase {
  int width;
  int height;
  int rowWidth;
  // Counted from the uncut width, not from rowWidth: 402 x 6 gives 2412, although the kept rows
  // hold 400 x 6 = 2400 pixels.
  std::uint32_t sizeImage;
};

class GrayBitmapSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(GrayBitmapSize, HeaderDescribesBottomUpRowsOfTheCutWidth) {
  const SizeCase c = GetParam();
  GrayBitmap bitmap;
  bitmap.SetSize(c.width, c.height);

  EXPECT_EQ(bitmap.width(), c.width);
  EXPECT_EQ(bitmap.height(), c.height);
  EXPECT_EQ(bitmap.rowWidth(), c.rowWidth);
  const platform::BitmapInfoHeader& h = bitmap.header();
  EXPECT_EQ(h.size, 40u);
  EXPECT_EQ(h.width, c.rowWidth);
  // A positive height is how a DIB header says that its rows run bottom-up.
  EXPECT_EQ(h.height, c.height);
  EXPECT_EQ(h.planes, 1);
  EXPECT_EQ(h.bitCount, 8);
  EXPECT_EQ(h.compression, 0u);
  EXPECT_EQ(h.sizeImage, c.sizeImage);
  EXPECT_EQ(h.xPelsPerMeter, 0);
  EXPECT_EQ(h.yPelsPerMeter, 0);
  EXPECT_EQ(h.clrUsed, 256u);
  EXPECT_EQ(h.clrImportant, 256u);

  ASSERT_NE(bitmap.info(), nullptr);
  // The format block carries its own copy of the header, and the two must agree byte for byte.
  EXPECT_EQ(std::memcmp(&bitmap.info()->header, &h, sizeof h), 0);
  EXPECT_NE(bitmap.palette(), nullptr);
  // SetSize alone prepares the format block and palette; pixels exist only after SetImage.
  EXPECT_EQ(bitmap.pixels(), nullptr);
}

// Stored row 0 is the image's last row; the columns past the row width are not kept.
TEST_P(GrayBitmapSize, StoredRowsAreTheImageUpsideDownWithoutTheCutColumns) {
  const SizeCase c = GetParam();
  const std::vector<std::uint8_t> image = Pattern(c.width, c.height);
  GrayBitmap bitmap;
  bitmap.SetSize(c.width, c.height);
  bitmap.SetImage(image.data());

  ASSERT_NE(bitmap.pixels(), nullptr);
  for (int k = 0; k < c.height; ++k) {
    // Stored rows follow each other at rowWidth bytes, while the source rows lie width bytes
    // apart. For 402 x 6, stored row 0 starts at byte 0 and is compared with 400 bytes from source
    // offset 5 * 402 = 2010.
    const std::uint8_t* stored = bitmap.pixels() + static_cast<std::size_t>(k) * c.rowWidth;
    const std::uint8_t* source =
        image.data() + static_cast<std::size_t>(c.height - 1 - k) * c.width;
    // ASSERT ends the test at the first wrong row, so one bad offset doesn't report every row
    // after it.
    ASSERT_EQ(std::memcmp(stored, source, static_cast<std::size_t>(c.rowWidth)), 0)
        << "stored row " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, GrayBitmapSize,
                         ::testing::Values(SizeCase{260, 300, 260, 78000},  // sensor image
                                           SizeCase{402, 6, 400, 2412},     // two columns cut
                                           SizeCase{7, 3, 4, 21}, SizeCase{4, 1, 4, 4}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                           // Test names must be unique and may hold only letters, digits and
                           // underscores, hence a form such as 260x300.
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

TEST(GrayBitmap, FormatBlockAndPaletteAreGrayRamps) {
  GrayBitmap bitmap;
  bitmap.SetSize(260, 300);
  ASSERT_NE(bitmap.info(), nullptr);
  ASSERT_NE(bitmap.palette(), nullptr);

  // A 40-byte header followed by 256 colours of 4 bytes: 40 + 1024 = 1064.
  EXPECT_EQ(sizeof(*bitmap.info()), 1064u);
  // The palette as the system holds it, not as we built it.
  std::array<platform::PaletteEntry, 256> entries{};
  ASSERT_EQ(platform::ReadPaletteEntries(*bitmap.palette(), entries), 256u);
  for (int i = 0; i < 256; ++i) {
    const platform::RgbQuad& color = bitmap.info()->colors[i];
    EXPECT_EQ(color.blue, i);
    EXPECT_EQ(color.green, i);
    EXPECT_EQ(color.red, i);
    EXPECT_EQ(color.reserved, 0);
    EXPECT_EQ(entries[i].red, i);
    EXPECT_EQ(entries[i].green, i);
    EXPECT_EQ(entries[i].blue, i);
    EXPECT_EQ(entries[i].flags, 0);
  }
}

TEST(GrayBitmap, ReleaseFreesEverythingAndMayBeRepeated) {
  const std::vector<std::uint8_t> image = Pattern(8, 4);
  GrayBitmap bitmap;
  bitmap.SetSize(8, 4);
  bitmap.SetImage(image.data());
  ASSERT_NE(bitmap.pixels(), nullptr);

  bitmap.Release();
  EXPECT_EQ(bitmap.info(), nullptr);
  EXPECT_EQ(bitmap.pixels(), nullptr);
  EXPECT_EQ(bitmap.palette(), nullptr);
  // The second call meets null pointers and must leave them null.
  bitmap.Release();
  EXPECT_EQ(bitmap.info(), nullptr);
  EXPECT_EQ(bitmap.pixels(), nullptr);
  EXPECT_EQ(bitmap.palette(), nullptr);
}

TEST(GrayBitmap, ResizingDropsTheImageAndDescribesTheNewSize) {
  const std::vector<std::uint8_t> image = Pattern(260, 300);
  GrayBitmap bitmap;
  bitmap.SetSize(260, 300);
  bitmap.SetImage(image.data());
  ASSERT_NE(bitmap.pixels(), nullptr);

  bitmap.SetSize(402, 10);
  EXPECT_EQ(bitmap.pixels(), nullptr);
  ASSERT_NE(bitmap.info(), nullptr);
  EXPECT_EQ(bitmap.info()->header.width, 400);
  EXPECT_EQ(bitmap.info()->header.height, 10);
  // 402 x 10, again with the two cut columns counted.
  EXPECT_EQ(bitmap.info()->header.sizeImage, 4020u);
  EXPECT_NE(bitmap.palette(), nullptr);
}

TEST(GrayBitmap, ImageWithoutSizeOrSourceIsNotKept) {
  const std::vector<std::uint8_t> image = Pattern(8, 4);
  GrayBitmap bitmap;
  bitmap.SetImage(image.data());  // never sized
  EXPECT_EQ(bitmap.pixels(), nullptr);

  bitmap.SetSize(8, 4);
  bitmap.SetImage(image.data());
  ASSERT_NE(bitmap.pixels(), nullptr);
  // A null source drops the image already stored instead of keeping the old one.
  bitmap.SetImage(nullptr);
  EXPECT_EQ(bitmap.pixels(), nullptr);
}

// Sizes with nothing to store, or more than a 32-bit size can describe, leave the bitmap empty;
// SetImage then reads nothing of the (one-byte) image it is given.
TEST(GrayBitmap, UnusableSizesLeaveTheBitmapEmpty) {
  const struct {
    int width;
    // Width 3 is cut to a row width of 0, and 65536 x 65536 is 2^32, which would wrap to 0 in 32
    // bits.
    int height;
  } cases[] = {{0, 300}, {3, 300}, {260, 0}, {-8, 300}, {260, -300}, {65536, 65536}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    GrayBitmap bitmap;
    // A usable size comes first, so the unusable one has to clear an existing format block,
    // palette and header, not merely fail to create them.
    bitmap.SetSize(260, 300);
    bitmap.SetSize(c.width, c.height);
    const std::uint8_t one = 0;
    bitmap.SetImage(&one);
    EXPECT_EQ(bitmap.info(), nullptr);
    EXPECT_EQ(bitmap.palette(), nullptr);
    EXPECT_EQ(bitmap.pixels(), nullptr);
    EXPECT_EQ(bitmap.header().size, 0u);
    EXPECT_EQ(bitmap.header().sizeImage, 0u);
  }
}

}  // namespace
}  // namespace fpsensor::imaging
