#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "imaging/image_statistics.h"

namespace fpsensor::imaging {
namespace {

constexpr std::int32_t kW = 260;
constexpr std::int32_t kH = 300;

using Image = std::vector<std::uint8_t>;

std::uint8_t& At(Image& image, std::int32_t width, std::int32_t row, std::int32_t col) {
  return image[static_cast<std::size_t>(row) * width + col];
}

// An image on which exactly n of the 9,223 comparisons see a step of the given size. Pixel
// (r, x) = A(r) + B(x): every vertical test in a column sees the steps of A down the even rows,
// every horizontal test in a row the steps of B along the even columns. A alternates for its
// first v steps and B for its first h, giving 29 v + 38 h; the remaining e come from raising
// column 258 of e of the 38 tested rows, which only the test at (r, 258) looks at.
Image WithCountedSteps(std::int32_t n, std::int32_t step) {
  const std::int32_t v = std::min(149, n / 29);
  const std::int32_t h = std::min(129, (n - 29 * v) / 38);
  const std::int32_t e = n - 29 * v - 38 * h;
  EXPECT_TRUE(e <= 38 && (e == 0 || h < 129)) << "cannot build " << n;
  Image image(static_cast<std::size_t>(kW) * kH);
  for (std::int32_t r = 0; r < kH; ++r) {
    const std::int32_t a = r % 2 == 0 ? (std::min(r / 2, v) % 2) * step : 0;
    for (std::int32_t x = 0; x < kW; ++x) {
      const std::int32_t b = x % 2 == 0 ? (std::min(x / 2, h) % 2) * step : 0;
      At(image, kW, r, x) = static_cast<std::uint8_t>(100 + a + b);
    }
  }
  for (std::int32_t m = 0; m < e; ++m) {
    At(image, kW, 8 * m, 258) = static_cast<std::uint8_t>(At(image, kW, 8 * m, 258) + step);
  }
  return image;
}

// The quality tests run with each kernel, named explicitly.
class QualityTest : public ::testing::TestWithParam<Kernel> {};

std::string KernelName(const ::testing::TestParamInfo<Kernel>& info) {
  return info.param == Kernel::kVector ? "Vector" : "Scalar";
}

INSTANTIATE_TEST_SUITE_P(Kernels, QualityTest, ::testing::Values(Kernel::kScalar, Kernel::kVector),
                         KernelName);

TEST_P(QualityTest, ScoreFollowsTheCountOfSharpSteps) {
  struct Case {
    std::int32_t n, step, want;
  };
  const Case cases[] = {
      {0, 11, 0},     // a flat image
      {2029, 11, 0},  // (202,900 - 200,000) / 3,000 truncates to 0
      {2030, 11, 1},   {2059, 11, 1},   {2060, 11, 2},   {3500, 11, 50},
      {4999, 11, 99},  {5000, 11, 100}, {5030, 11, 100},  // 101, held at 100
      {9223, 11, 100},                                    // every test
      {5000, 10, 0},                                      // a step of exactly 10 does not count
      {9223, 10, 0},   {9223, 12, 100},
  };
  for (const Case& c : cases) {
    const Image image = WithCountedSteps(c.n, c.step);
    EXPECT_EQ(ComputeQuality(kW, kH, image.data(), GetParam()), c.want)
        << "n " << c.n << " step " << c.step;
  }
}

TEST_P(QualityTest, StepsInTheOtherDirectionCountToo) {
  Image image = WithCountedSteps(3500, 11);
  for (auto& p : image) {
    p = static_cast<std::uint8_t>(255 - p);
  }
  EXPECT_EQ(ComputeQuality(kW, kH, image.data(), GetParam()), 50);
}

TEST_P(QualityTest, UntestedPixelsDoNotMatter) {
  Image image = WithCountedSteps(3500, 11);
  std::mt19937 rng(5);
  // Row 299, and the odd columns that are not multiples of 9, are in no comparison.
  for (std::int32_t x = 0; x < kW; ++x) {
    At(image, kW, kH - 1, x) = static_cast<std::uint8_t>(rng());
  }
  for (std::int32_t r = 0; r < kH; ++r) {
    for (std::int32_t x = 1; x < kW; x += 2) {
      if (x % 9 != 0) {
        At(image, kW, r, x) = static_cast<std::uint8_t>(rng());
      }
    }
  }
  EXPECT_EQ(ComputeQuality(kW, kH, image.data(), GetParam()), 50);

  // Whereas columns 9 and 27 are tested down their even rows: all 149 tests of each now count,
  // not 120, so n = 3,558.
  for (const std::int32_t x : {9, 27}) {
    for (std::int32_t r = 0; r < kH; r += 2) {
      At(image, kW, r, x) = static_cast<std::uint8_t>(r % 4 == 0 ? 0 : 200);
    }
  }
  EXPECT_EQ(ComputeQuality(kW, kH, image.data(), GetParam()), 51);
}

// The count of sharp steps written out the plain way, each test as the score describes it.
std::int32_t LiteralSharpSteps(const Image& image, std::int32_t width, std::int32_t height) {
  const auto sharp = [&](std::int32_t r1, std::int32_t x1, std::int32_t r2, std::int32_t x2) {
    const int d = image[static_cast<std::size_t>(r1) * width + x1] -
                  image[static_cast<std::size_t>(r2) * width + x2];
    return std::abs(d) > 10 ? 1 : 0;
  };
  std::int32_t n = 0;
  const std::int32_t t = width / 28;
  if (height > 2 && t > 0) {
    for (std::int32_t x = 0; x < width; x += t) {
      for (std::int32_t r = 0; r < 2 * ((height - 1) / 2); r += 2) {
        n += sharp(r + 2, x, r, x);
      }
    }
  }
  for (std::int32_t r = 0; r < height; r += 8) {
    for (std::int32_t x = 2; x < width; x += 2) {
      n += sharp(r, x, r, x - 2);
    }
  }
  return n;
}

Image RandomImage(std::int32_t width, std::int32_t height, int low, int high, std::mt19937& rng) {
  Image image(static_cast<std::size_t>(width) * height);
  std::uniform_int_distribution<int> value(low, high);
  for (auto& p : image) {
    p = static_cast<std::uint8_t>(value(rng));
  }
  return image;
}

// Random images whose spread of values puts the count anywhere from 0 to every test.
TEST_P(QualityTest, MatchesTheLiteralScore) {
  std::mt19937 rng(23);
  for (const int high : {10, 14, 17, 20, 24, 30, 60, 255}) {
    const Image image = RandomImage(kW, kH, 0, high, rng);
    const std::int32_t q = (LiteralSharpSteps(image, kW, kH) * 100 - 200000) / 3000;
    EXPECT_EQ(ComputeQuality(kW, kH, image.data(), GetParam()), std::clamp(q, 0, 100))
        << "values 0 to " << high;
  }
}

// The vector count on its own, where the score would hide it: widths around its 16-column steps
// and strides of 1 to 178, heights with no or few tested rows, and more row pairs (and horizontal
// steps) than its byte counters hold before they are summed.
TEST(SharpStepsTest, VectorCountMatchesTheLiteralCount) {
  ASSERT_TRUE(CpuHasSse2());
  struct Case {
    std::int32_t width, height;
  };
  const Case cases[] = {{260, 300}, {28, 40}, {29, 3},    {31, 2},   {44, 1},
                        {56, 17},   {300, 9}, {271, 600}, {5000, 9}, {33, 1000}};
  std::mt19937 rng(29);
  for (const Case& c : cases) {
    for (const int high : {12, 40, 255}) {
      const Image image = RandomImage(c.width, c.height, 0, high, rng);
      EXPECT_EQ(sse2::CountSharpSteps(image.data(), c.width, c.height),
                LiteralSharpSteps(image, c.width, c.height))
          << c.width << " x " << c.height << ", values 0 to " << high;
    }
  }
}

// The deviation tests run with each kernel of the sums, named explicitly.
class DeviationTest : public ::testing::TestWithParam<Kernel> {};

INSTANTIATE_TEST_SUITE_P(Kernels, DeviationTest,
                         ::testing::Values(Kernel::kScalar, Kernel::kVector), KernelName);

TEST_P(DeviationTest, KernelRequestsAreHonoured) {
  EXPECT_EQ(ResolveKernel(GetParam()), GetParam());
}

// What each request gives on this CPU, and the fallbacks where the build or CPU lacks AVX2.
TEST(KernelChoiceTest, RequestsResolveToWhatTheCpuRuns) {
  const Kernel wide = CpuHasAvx2() ? Kernel::kAvx2 : Kernel::kVector;
  const struct {
    Kernel requested, want;
  } cases[] = {{Kernel::kScalar, Kernel::kScalar},
               {Kernel::kVector, Kernel::kVector},
               {Kernel::kAvx2, wide},
               {Kernel::kBest, wide}};
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveKernel(c.requested), c.want) << static_cast<int>(c.requested);
  }
  // The compiler's runtime asks the same questions of the CPU and the OS, in both builds.
  EXPECT_EQ(CpuHasAvx2(), __builtin_cpu_supports("avx2") != 0);
}

// AVX2 code runs only where the CPU has AVX and AVX2 and the OS saves the 256-bit registers; the
// register-state mask exists only where the OS enables xgetbv (OSXSAVE).
TEST(KernelChoiceTest, Avx2NeedsTheCpuAndTheOs) {
  constexpr std::uint32_t kOsxsave = 1U << 27;
  constexpr std::uint32_t kAvx = 1U << 28;
  constexpr std::uint32_t kAvx2 = 1U << 5;
  constexpr std::uint64_t kXmmYmm = 0x6;
  const struct {
    const char* name;
    CpuidWords cpu;
    bool runs;
  } cases[] = {
      {"all there", {13, kOsxsave | kAvx, kAvx2, kXmmYmm | 0x1}, true},
      {"all there, leaf 7 the last", {7, kOsxsave | kAvx, kAvx2, kXmmYmm}, true},
      {"no leaf 7", {6, kOsxsave | kAvx, kAvx2, kXmmYmm}, false},
      {"no AVX2", {13, kOsxsave | kAvx, ~kAvx2, kXmmYmm}, false},
      {"no AVX", {13, kOsxsave, kAvx2, kXmmYmm}, false},
      {"OS without xgetbv", {13, kAvx, kAvx2, 0}, false},
      {"OS saves no YMM state", {13, kOsxsave | kAvx, kAvx2, 0x3}, false},
      {"OS saves no XMM state", {13, kOsxsave | kAvx, kAvx2, 0x5}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunsAvx2(c.cpu), c.runs) << c.name;
  }
}

TEST_P(DeviationTest, TellingImages) {
  struct Case {
    const char* name;
    std::int32_t width, height;
    std::uint8_t (*pixel)(std::int32_t row, std::int32_t col);
    std::int32_t mean, deviation;
  };
  const Case cases[] = {
      {"uniform 0", kW, kH, [](std::int32_t, std::int32_t) -> std::uint8_t { return 0; }, 0, 0},
      // The divisor 258 x 298 exceeds the 256 x 296 pixels summed, so the mean comes out low and
      // a uniform image shows a deviation.
      {"uniform 100", kW, kH, [](std::int32_t, std::int32_t) -> std::uint8_t { return 100; }, 98,
       1},
      {"uniform 200", kW, kH, [](std::int32_t, std::int32_t) -> std::uint8_t { return 200; }, 197,
       2},
      {"uniform 254", kW, kH, [](std::int32_t, std::int32_t) -> std::uint8_t { return 254; }, 250,
       3},
      {"halves 0 and 200", kW, kH,
       [](std::int32_t, std::int32_t c) -> std::uint8_t { return c < 130 ? 0 : 200; }, 98, 99},
      {"checkerboard 0 and 254", kW, kH,
       [](std::int32_t r, std::int32_t c) -> std::uint8_t { return (r + c) % 2 == 0 ? 0 : 254; },
       125, 126},
      {"5 x 5, centre 100", 5, 5,
       [](std::int32_t r, std::int32_t c) -> std::uint8_t { return r == 2 && c == 2 ? 100 : 0; },
       11, 29},
      {"4 x 4 has no interior", 4, 4,
       [](std::int32_t, std::int32_t) -> std::uint8_t { return 200; }, 0, 0},
      {"23 x 7, rows of 19", 23, 7,
       [](std::int32_t r, std::int32_t c) -> std::uint8_t {
         return r == 3 && c == 20 ? 250 : (r == 4 && c == 5 ? 0 : 10);
       },
       7, 23},
  };
  for (const Case& c : cases) {
    Image image(static_cast<std::size_t>(c.width) * c.height);
    for (std::int32_t r = 0; r < c.height; ++r) {
      for (std::int32_t x = 0; x < c.width; ++x) {
        At(image, c.width, r, x) = c.pixel(r, x);
      }
    }
    std::int32_t mean = -1;
    EXPECT_EQ(ComputeDeviation(c.width, c.height, image.data(), &mean, GetParam()), c.deviation)
        << c.name;
    EXPECT_EQ(mean, c.mean) << c.name;
  }
}

TEST_P(DeviationTest, TheTwoPixelBorderIsLeftOut) {
  Image image(static_cast<std::size_t>(kW) * kH, 100);
  std::mt19937 rng(9);
  for (std::int32_t r = 0; r < kH; ++r) {
    for (std::int32_t x = 0; x < kW; ++x) {
      if (r < 2 || r >= kH - 2 || x < 2 || x >= kW - 2) {
        At(image, kW, r, x) = static_cast<std::uint8_t>(rng());
      }
    }
  }
  std::int32_t mean = -1;
  EXPECT_EQ(ComputeDeviation(kW, kH, image.data(), &mean, GetParam()), 1);
  EXPECT_EQ(mean, 98);
}

// The deviation written out the plain way: every pixel of the region, its mean and the squares
// of the differences from it, without the expansion the library uses.
std::int32_t LiteralDeviation(std::int32_t width, std::int32_t height, const Image& image,
                              std::int32_t* meanOut) {
  const std::int64_t divisor = std::int64_t{width - 2} * (height - 2);
  std::int64_t sum = 0;
  for (std::int32_t r = 2; r < height - 2; ++r) {
    for (std::int32_t x = 2; x < width - 2; ++x) {
      sum += image[static_cast<std::size_t>(r) * width + x];
    }
  }
  const std::int64_t mean = sum / divisor;
  *meanOut = static_cast<std::int32_t>(mean);
  std::int64_t squares = 0;
  for (std::int32_t r = 2; r < height - 2; ++r) {
    for (std::int32_t x = 2; x < width - 2; ++x) {
      const std::int64_t d = image[static_cast<std::size_t>(r) * width + x] - mean;
      squares += d * d;
    }
  }
  return static_cast<std::int32_t>(
      std::sqrt(static_cast<double>(squares) / static_cast<double>(divisor)));
}

// Widths around the vector kernel's 16-pixel steps (a region row of 256, 15, 16, 17 or 31
// pixels), rows longer than the 65,536 pixels it sums in one piece, and saturated images where
// 32-bit sums of squares would wrap.
TEST_P(DeviationTest, MatchesTheLiteralDeviation) {
  struct Case {
    std::int32_t width, height;
    int low, high;  // pixel values drawn from low to high
  };
  const Case cases[] = {
      {260, 300, 0, 254}, {260, 300, 100, 140}, {19, 40, 0, 255},     {20, 40, 0, 255},
      {21, 9, 0, 255},    {35, 6, 200, 255},    {3, 3, 0, 255},       {8, 300, 0, 255},
      {70000, 5, 0, 255}, {70000, 6, 255, 255}, {260, 300, 254, 254},
  };
  std::mt19937 rng(17);
  for (const Case& c : cases) {
    Image image(static_cast<std::size_t>(c.width) * c.height);
    std::uniform_int_distribution<int> value(c.low, c.high);
    for (auto& p : image) {
      p = static_cast<std::uint8_t>(value(rng));
    }
    std::int32_t wantMean = -1;
    const std::int32_t want = LiteralDeviation(c.width, c.height, image, &wantMean);
    std::int32_t mean = -1;
    EXPECT_EQ(ComputeDeviation(c.width, c.height, image.data(), &mean, GetParam()), want)
        << c.width << " x " << c.height;
    EXPECT_EQ(mean, wantMean) << c.width << " x " << c.height;
  }
}

}  // namespace
}  // namespace fpsensor::imaging
