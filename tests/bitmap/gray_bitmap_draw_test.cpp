// GrayBitmap drawn through the platform: into a device context over a pixel buffer, and into a
// window. The same cases run on both platforms; where GDI's halftone stretch and our nearest-pixel
// stretch differ (between distinct neighbouring values), the cases look only at areas of one value.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imaging/gray_bitmap.h"
#include "test_canvas.h"

namespace fpsensor::imaging {
namespace {

using fpsensor::testing::Canvas;
using fpsensor::testing::kNotGray;
using fpsensor::testing::TestWindow;

std::size_t Area(int width, int height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

// A ramp over both axes: neighbours differ, so a shifted, flipped or mirrored copy shows.
std::vector<std::uint8_t> Ramp(int width, int height) {
  std::vector<std::uint8_t> image(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>((x + 3 * y) % 255);
    }
  }
  return image;
}

// Four quadrants of different levels, to see which way up and round an image is shown.
std::vector<std::uint8_t> Quadrants(int width, int height) {
  std::vector<std::uint8_t> image(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int level = (y < height / 2 ? 40 : 150) + (x < width / 2 ? 0 : 50);
      image[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>(level);
    }
  }
  return image;
}

struct Loaded {
  explicit Loaded(const std::vector<std::uint8_t>& image, int width, int height,
                  SensorWindow window = nullptr)
      : bitmap(window) {
    bitmap.SetSize(width, height);
    bitmap.SetImage(image.data());
  }
  GrayBitmap bitmap;
};

// What a surface of the given size should read after drawing: expected(x, y) inside rect,
// kNotGray (untouched) outside.
std::vector<int> Expected(int width, int height, const SensorRect& rect,
                          const std::function<int(int, int)>& expected) {
  std::vector<int> levels(static_cast<std::size_t>(width) * height, kNotGray);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom) {
        levels[static_cast<std::size_t>(y) * width + x] = expected(x, y);
      }
    }
  }
  return levels;
}

// Where the first pixel differs, for a readable failure instead of a 100,000-item dump.
std::string FirstDifference(const std::vector<int>& actual, const std::vector<int>& expected,
                            int width) {
  if (actual.size() != expected.size()) {
    return "sizes differ";
  }
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] != expected[i]) {
      return "at x " + std::to_string(i % width) + " y " + std::to_string(i / width) + ": read " +
             std::to_string(actual[i]) + ", expected " + std::to_string(expected[i]);
    }
  }
  return "none";
}

#define EXPECT_PIXELS(actual, expected, width) \
  EXPECT_TRUE((actual) == (expected))          \
      << "first difference " << FirstDifference(actual, expected, width)

// 1:1 copies, whole or cut by the surface's edges: every pixel shows its own image value.
struct OneToOneCase {
  const char* name;
  int imageWidth;
  int imageHeight;
  int left;
  int top;
};

class OneToOneDraw : public ::testing::TestWithParam<OneToOneCase> {};

TEST_P(OneToOneDraw, ReproducesTheImageAtItsPlace) {
  const OneToOneCase c = GetParam();
  const std::vector<std::uint8_t> image = Ramp(c.imageWidth, c.imageHeight);
  Loaded loaded(image, c.imageWidth, c.imageHeight);
  const int shown = RowWidth(c.imageWidth);
  const SensorRect rect{c.left, c.top, c.left + shown, c.top + c.imageHeight};
  Canvas canvas(300, 340);
  loaded.bitmap.DrawTo(canvas.context(), &rect);

  const std::vector<int> expected =
      Expected(canvas.width(), canvas.height(), rect, [&](int x, int y) {
        return image[static_cast<std::size_t>(y - c.top) * c.imageWidth + (x - c.left)];
      });
  EXPECT_PIXELS(canvas.Read(), expected, canvas.width());
}

INSTANTIATE_TEST_SUITE_P(Cases, OneToOneDraw,
                         ::testing::Values(OneToOneCase{"SensorImageInside", 260, 300, 10, 20},
                                           OneToOneCase{"CutWidthShowsRowWidth", 262, 40, 5, 5},
                                           OneToOneCase{"OverTopLeftEdge", 260, 300, -37, -45},
                                           OneToOneCase{"OverBottomRightEdge", 260, 300, 200, 250},
                                           OneToOneCase{"EntirelyOutside", 260, 300, 300, 0}),
                         [](const ::testing::TestParamInfo<OneToOneCase>& info) {
                           return info.param.name;
                         });

// Stretched copies cover exactly the destination, wherever it lies on the surface.
TEST(StretchedDraw, UniformImageCoversExactlyTheDestination) {
  const std::vector<std::uint8_t> image(Area(260, 300), 77);
  Loaded loaded(image, 260, 300);
  const SensorRect rects[] = {
      {5, 7, 168, 201},      // the dialog's preview, 163 x 194
      {0, 0, 300, 340},      // enlarged to the whole surface
      {20, 30, 21, 31},      // one pixel
      {-50, 100, 120, 500},  // cut by the left and bottom edges
  };
  for (const SensorRect& rect : rects) {
    SCOPED_TRACE(std::to_string(rect.left) + "," + std::to_string(rect.top) + " to " +
                 std::to_string(rect.right) + "," + std::to_string(rect.bottom));
    Canvas canvas(300, 340);
    loaded.bitmap.DrawTo(canvas.context(), &rect);
    EXPECT_PIXELS(canvas.Read(), Expected(300, 340, rect, [](int, int) { return 77; }), 300);
  }
}

TEST(StretchedDraw, ImageStaysUprightAndUnmirrored) {
  const std::vector<std::uint8_t> image = Quadrants(260, 300);
  Loaded loaded(image, 260, 300);
  const SensorRect rect{10, 10, 173, 204};  // 163 x 194: both halves about 81 x 97
  Canvas canvas(200, 220);
  loaded.bitmap.DrawTo(canvas.context(), &rect);
  const std::vector<int> levels = canvas.Read();

  // Well inside each quadrant, away from where a halftone stretch blends the halves.
  const struct {
    int x;
    int y;
    int level;
  } probes[] = {{30, 40, 40}, {150, 40, 90}, {30, 170, 150}, {150, 170, 200}};
  for (const auto& p : probes) {
    EXPECT_EQ(levels[static_cast<std::size_t>(p.y) * 200 + p.x], p.level)
        << "x " << p.x << " y " << p.y;
  }
}

// A negative width or height mirrors the image into left + width + 1 .. left (top likewise).
TEST(StretchedDraw, NegativeSizesMirror) {
  constexpr int kW = 40;
  constexpr int kH = 30;
  const std::vector<std::uint8_t> image = Ramp(kW, kH);
  Loaded loaded(image, kW, kH);
  const struct {
    const char* name;
    SensorRect rect;
    bool mirrorX;
    bool mirrorY;
  } cases[] = {
      {"width", {49, 5, 9, 35}, true, false},
      {"height", {10, 35, 50, 5}, false, true},
      {"both", {49, 35, 9, 5}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas canvas(60, 40);
    loaded.bitmap.DrawTo(canvas.context(), &c.rect);
    const SensorRect covered{
        c.mirrorX ? c.rect.right + 1 : c.rect.left, c.mirrorY ? c.rect.bottom + 1 : c.rect.top,
        c.mirrorX ? c.rect.left + 1 : c.rect.right, c.mirrorY ? c.rect.top + 1 : c.rect.bottom};
    const std::vector<int> expected = Expected(60, 40, covered, [&](int x, int y) {
      const int sx = c.mirrorX ? kW - 1 - (x - covered.left) : x - covered.left;
      const int sy = c.mirrorY ? kH - 1 - (y - covered.top) : y - covered.top;
      return image[static_cast<std::size_t>(sy) * kW + sx];
    });
    EXPECT_PIXELS(canvas.Read(), expected, 60);
  }
}

// Each state in which there is nothing to show leaves the surface untouched.
TEST(DrawTo, PaintsNothingWithoutSomethingToShow) {
  const std::vector<std::uint8_t> image = Ramp(260, 300);
  const SensorRect rect{0, 0, 100, 100};
  const struct {
    const char* name;
    std::function<void(GrayBitmap&)> prepare;
    const SensorRect* rect;
  } cases[] = {
      {"never sized", [&](GrayBitmap& b) { b.SetImage(image.data()); }, &rect},
      {"sized without image", [](GrayBitmap& b) { b.SetSize(260, 300); }, &rect},
      {"released",
       [&](GrayBitmap& b) {
         b.SetSize(260, 300);
         b.SetImage(image.data());
         b.Release();
       },
       &rect},
      {"resized after the image",
       [&](GrayBitmap& b) {
         b.SetSize(260, 300);
         b.SetImage(image.data());
         b.SetSize(260, 300);
       },
       &rect},
      {"no rectangle and no window",
       [&](GrayBitmap& b) {
         b.SetSize(260, 300);
         b.SetImage(image.data());
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrayBitmap bitmap;
    c.prepare(bitmap);
    Canvas canvas(120, 120);
    bitmap.DrawTo(canvas.context(), c.rect);
    EXPECT_PIXELS(canvas.Read(), std::vector<int>(Area(120, 120), kNotGray), 120);
  }
}

// Drawing into a window. On Windows a real window, read back from the screen.
class WindowDraw : public ::testing::Test {
 protected:
  static constexpr int kWidth = 130;
  static constexpr int kHeight = 150;

  void SetUp() override {
    ASSERT_NE(window_.handle(), nullptr)
        << "no window could be made (under Wine this needs an X display: run under xvfb-run)";
  }

  TestWindow window_{kWidth, kHeight};
};

TEST_F(WindowDraw, NullRectangleFillsTheClientArea) {
  const std::vector<std::uint8_t> image(Area(260, 300), 120);
  Loaded loaded(image, 260, 300, window_.handle());
  loaded.bitmap.Draw(nullptr);
  EXPECT_PIXELS(window_.Read(), std::vector<int>(Area(kWidth, kHeight), 120), kWidth);
}

TEST_F(WindowDraw, RectanglePaintsOnlyThere) {
  const std::vector<std::uint8_t> image = Ramp(64, 48);
  Loaded loaded(image, 64, 48, window_.handle());
  const SensorRect rect{30, 50, 94, 98};
  loaded.bitmap.Draw(&rect);
  const std::vector<int> expected = Expected(kWidth, kHeight, rect, [&](int x, int y) {
    return image[static_cast<std::size_t>(y - 50) * 64 + (x - 30)];
  });
  EXPECT_PIXELS(window_.Read(), expected, kWidth);
}

TEST_F(WindowDraw, WithoutPaletteTheWindowIsUntouched) {
  const std::vector<std::uint8_t> image(Area(260, 300), 120);
  Loaded loaded(image, 260, 300, window_.handle());
  loaded.bitmap.Release();
  loaded.bitmap.Draw(nullptr);
  EXPECT_PIXELS(window_.Read(), std::vector<int>(Area(kWidth, kHeight), kNotGray), kWidth);
}

// DrawTo without a rectangle takes the size of the own window's client area, on the context.
TEST_F(WindowDraw, DrawToWithoutRectangleUsesTheWindowsClientArea) {
  const std::vector<std::uint8_t> image(Area(260, 300), 33);
  Loaded loaded(image, 260, 300, window_.handle());
  Canvas canvas(200, 200);
  loaded.bitmap.DrawTo(canvas.context(), nullptr);
  EXPECT_PIXELS(canvas.Read(),
                Expected(200, 200, SensorRect{0, 0, kWidth, kHeight}, [](int, int) { return 33; }),
                200);
  EXPECT_PIXELS(window_.Read(), std::vector<int>(Area(kWidth, kHeight), kNotGray), kWidth);
}

}  // namespace
}  // namespace fpsensor::imaging
