// What only the GDI drawing surface does: the palette is a GDI object owned by the bitmap, and a
// draw leaves the caller's context with the palette it had.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "imaging/gray_bitmap.h"
#include "test_canvas.h"

namespace fpsensor::imaging {
namespace {

HPALETTE Handle(const platform::LogicalPalette* palette) {
  return reinterpret_cast<HPALETTE>(const_cast<platform::LogicalPalette*>(palette));
}

TEST(GdiPalette, BitmapOwnsOnePaletteObjectAtATime) {
  GrayBitmap bitmap;
  bitmap.SetSize(260, 300);
  const HPALETTE first = Handle(bitmap.palette());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetObjectType(first), static_cast<DWORD>(OBJ_PAL));

  bitmap.SetSize(402, 10);
  const HPALETTE second = Handle(bitmap.palette());
  ASSERT_NE(second, nullptr);
  // GDI gives a re-used handle slot a new value, so the old handle must now be dead.
  ASSERT_NE(second, first);
  EXPECT_EQ(GetObjectType(first), 0u);
  EXPECT_EQ(GetObjectType(second), static_cast<DWORD>(OBJ_PAL));

  bitmap.Release();
  EXPECT_EQ(GetObjectType(second), 0u);
}

TEST(GdiPalette, DrawPutsTheContextsPaletteBackAndLeavesHalftone) {
  const std::vector<std::uint8_t> image(64 * 48, 99);
  GrayBitmap bitmap;
  bitmap.SetSize(64, 48);
  bitmap.SetImage(image.data());
  testing::Canvas canvas(64, 48);
  const HDC dc = canvas.context();

  struct {
    WORD version = 0x300;
    WORD count = 1;
    PALETTEENTRY entry{1, 2, 3, 0};
  } description;
  const HPALETTE own = CreatePalette(reinterpret_cast<const LOGPALETTE*>(&description));
  ASSERT_NE(own, nullptr);
  const HGDIOBJ stock = GetCurrentObject(dc, OBJ_PAL);
  SelectPalette(dc, own, TRUE);
  SetStretchBltMode(dc, COLORONCOLOR);

  const RECT rect{0, 0, 64, 48};
  bitmap.DrawTo(dc, &rect);
  EXPECT_EQ(GetCurrentObject(dc, OBJ_PAL), own);
  EXPECT_EQ(GetStretchBltMode(dc), HALFTONE);
  EXPECT_EQ(canvas.Read(), std::vector<int>(64 * 48, 99));

  // Not selected anywhere any more: the bitmap's palette is deleted for real on release.
  const HPALETTE grays = Handle(bitmap.palette());
  bitmap.Release();
  EXPECT_EQ(GetObjectType(grays), 0u);

  SelectObject(dc, stock);
  DeleteObject(own);
}

}  // namespace
}  // namespace fpsensor::imaging
