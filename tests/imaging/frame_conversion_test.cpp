#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "imaging/frame_conversion.h"
#include "literal_conversion.h"
#include "x87_precision.h"

namespace fpsensor::imaging {
namespace {

constexpr std::uint32_t kW = 260;
constexpr std::uint32_t kH = 300;
constexpr std::uint32_t kL = 402;
constexpr std::uint32_t kRawSize = 121344;
constexpr std::size_t kImageSize = std::size_t{kW} * kH;

using Frame = std::vector<std::uint8_t>;
using Image = std::vector<std::uint8_t>;

float ContrastToFactor(int contrast) {
  return static_cast<float>(contrast * 0.01 + 1.0);
}

bool IsCorner(std::uint32_t row, std::uint32_t col) {
  return (row == 0 || row == kH - 1) && (col == 0 || col == kW - 1);
}

std::uint8_t Pixel(const Image& image, std::uint32_t row, std::uint32_t col) {
  return image[std::size_t{row} * kW + col];
}

enum class FrameKind { kNoise, kSmooth, kDark, kBright };

// Reproducible raw frames of the kinds that stress different parts of the conversion: noise, slow
// ramps (where interpolation and averaging matter), near-black (saturates after inversion) and
// near-white.
Frame MakeFrame(std::uint32_t seed, FrameKind kind, std::uint32_t size = kRawSize) {
  std::mt19937 rng(seed);
  Frame f(size);
  int level = static_cast<int>(rng() & 0xFF);
  for (auto& b : f) {
    switch (kind) {
      case FrameKind::kNoise:
        b = static_cast<std::uint8_t>(rng() & 0xFF);
        break;
      case FrameKind::kSmooth:
        level = std::clamp(level + static_cast<int>(rng() % 7) - 3, 0, 255);
        b = static_cast<std::uint8_t>(level);
        break;
      case FrameKind::kDark:
        b = static_cast<std::uint8_t>(rng() % 24);
        break;
      case FrameKind::kBright:
        b = static_cast<std::uint8_t>(255 - rng() % 24);
        break;
    }
  }
  return f;
}

Image Convert(const FrameConverter& converter, const Frame& raw, const ConversionOptions& o,
              std::uint32_t* lines = nullptr) {
  Image out(kImageSize, 0x5A);
  const std::uint32_t n = converter.Convert(raw.data(), out.data(), o);
  if (lines != nullptr) {
    *lines = n;
  }
  return out;
}

Image ConvertLiterally(const Frame& raw, const RawGeometry& g, float factor,
                       const ConversionOptions& o, std::uint32_t* lines = nullptr) {
  Image out(kImageSize, 0x5A);
  const std::uint32_t n = literal::Convert(raw.data(), out.data(), g, factor, o);
  if (lines != nullptr) {
    *lines = n;
  }
  return out;
}

// The first differing pixel, for a readable failure.
std::string FirstDifference(const Image& got, const Image& want) {
  const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin());
  if (g == got.end()) {
    return "identical";
  }
  const auto at = static_cast<std::size_t>(g - got.begin());
  return "row " + std::to_string(at / kW) + " column " + std::to_string(at % kW) + ": got " +
         std::to_string(*g) + ", want " + std::to_string(*w);
}

ConversionOptions Averaging(bool on) {
  ConversionOptions o;
  o.lineAveraging = on;
  return o;
}

// Every conversion test runs once with each kernel, named explicitly, so all are checked in both
// builds whatever the default choice. The AVX2 cases are skipped where the build or CPU lacks it:
// forced there, they would quietly test the SSE2 kernel again.
class FrameConversionTest : public ::testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    if (GetParam() == Kernel::kAvx2 && !CpuHasAvx2()) {
      GTEST_SKIP() << "no AVX2 kernel in this build or on this CPU";
    }
  }
  FrameConverter Converter(const RawGeometry& geometry = RawGeometry{}) const {
    return FrameConverter(geometry, GetParam());
  }
  // For factors in 1.0 to 2.0 and geometries that suit it, a vector kernel must really run:
  // otherwise its cases would quietly test the scalar one twice.
  bool WantVector() const { return GetParam() != Kernel::kScalar; }
};

std::string KernelName(const ::testing::TestParamInfo<Kernel>& info) {
  switch (info.param) {
    case Kernel::kVector:
      return "Vector";
    case Kernel::kAvx2:
      return "Avx2";
    default:
      return "Scalar";
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, FrameConversionTest,
                         ::testing::Values(Kernel::kScalar, Kernel::kVector, Kernel::kAvx2),
                         KernelName);

// ---------------------------------------------------------------------------------------------
// Against the literal conversion

TEST_P(FrameConversionTest, MatchesLiteralConversionAtEveryContrast) {
  FrameConverter converter = Converter();
  ASSERT_EQ(converter.ChosenKernel(), GetParam());
  const RawGeometry g;
  for (int contrast = 0; contrast <= 100; ++contrast) {
    const float factor = ContrastToFactor(contrast);
    converter.SetContrastFactor(factor);
    ASSERT_EQ(converter.ConvertsWithVectorKernel(), WantVector()) << "contrast " << contrast;
    for (const bool averaging : {false, true}) {
      const auto seed = static_cast<std::uint32_t>(contrast * 2 + (averaging ? 1 : 0));
      const Frame raw = MakeFrame(seed, static_cast<FrameKind>(seed % 4));
      std::uint32_t lines = 0;
      std::uint32_t literalLines = 0;
      const Image got = Convert(converter, raw, Averaging(averaging), &lines);
      const Image want = ConvertLiterally(raw, g, factor, Averaging(averaging), &literalLines);
      ASSERT_EQ(got, want) << "contrast " << contrast << " averaging " << averaging << ": "
                           << FirstDifference(got, want);
      ASSERT_EQ(lines, literalLines);
      ASSERT_EQ(lines, 300U);
    }
  }
}

// Beyond the hundred and one contrasts: factors anywhere in 1.0 to 2.0, each a float of its own,
// which the AVX2 kernel applies through a 16-bit multiplier found for each.
TEST_P(FrameConversionTest, MatchesLiteralConversionForFactorsThroughoutOneToTwo) {
  FrameConverter converter = Converter();
  const RawGeometry g;
  std::mt19937 rng(77);
  const auto one = std::bit_cast<std::uint32_t>(1.0F);
  const auto two = std::bit_cast<std::uint32_t>(2.0F);
  // Evenly spread over every float of the range, and the vector kernel takes each.
  for (std::uint32_t bits = one; bits <= two; bits += 2053) {
    converter.SetContrastFactor(std::bit_cast<float>(bits));
    ASSERT_EQ(converter.ConvertsWithVectorKernel(), WantVector()) << std::bit_cast<float>(bits);
  }
  for (int n = 0; n < 24; ++n) {
    const float factor =
        std::bit_cast<float>(one + static_cast<std::uint32_t>(rng() % (two - one)));
    converter.SetContrastFactor(factor);
    const Frame raw = MakeFrame(static_cast<std::uint32_t>(2000 + n), FrameKind::kNoise);
    const bool averaging = n % 2 == 0;
    const Image got = Convert(converter, raw, Averaging(averaging));
    const Image want = ConvertLiterally(raw, g, factor, Averaging(averaging));
    ASSERT_EQ(got, want) << "factor " << factor << " averaging " << averaging << ": "
                         << FirstDifference(got, want);
  }
}

#if defined(FPSENSOR_TEST_X87_PRECISION)
// The tables built from the factor do not depend on the precision the host has set.
TEST_P(FrameConversionTest, FactorTablesIgnoreTheX87Precision) {
  const RawGeometry g;
  FrameConverter converter = Converter();
  for (const float factor : {1.3F, 1.2F, 1.77F, 2.0F, 0.6F, 3.3F}) {
    const Frame raw = MakeFrame(51, FrameKind::kNoise);
    const Image want = ConvertLiterally(raw, g, factor, Averaging(false));
    {
      const testing::SinglePrecisionX87 single;
      ASSERT_TRUE(testing::SinglePrecisionX87::Active());
      converter.SetContrastFactor(factor);
    }
    const Image got = Convert(converter, raw, Averaging(false));
    EXPECT_EQ(got, want) << "factor " << factor << ": " << FirstDifference(got, want);
  }
}
#endif

// Factors beyond the sensor's 1.0 to 2.0, and the options the sensor never changes, still follow
// the same rules.
TEST_P(FrameConversionTest, MatchesLiteralConversionForOtherFactorsAndOptions) {
  struct Case {
    float factor;
    bool invert, flip, averaging;
    FrameKind kind;
  };
  const Case cases[] = {
      {0.0F, true, true, true, FrameKind::kNoise},
      {0.5F, true, true, false, FrameKind::kSmooth},
      {0.75F, true, true, true, FrameKind::kDark},
      {2.5F, true, true, true, FrameKind::kNoise},
      {2.5F, true, true, true, FrameKind::kSmooth},
      {3.0F, true, true, false, FrameKind::kNoise},
      {1.3F, false, true, true, FrameKind::kBright},
      {1.3F, false, true, false, FrameKind::kNoise},
      {1.3F, true, false, true, FrameKind::kNoise},
      {1.3F, true, false, false, FrameKind::kSmooth},
      {2.0F, false, false, true, FrameKind::kBright},
      {1.0F, false, false, false, FrameKind::kNoise},
      // Either side of the vector kernel's 1.0 to 2.0, a denormal, and factors large enough to
      // take every nonzero sample to the limit (the literal conversion needs products that fit
      // 32 bits).
      {0.99999994F, true, true, true, FrameKind::kSmooth},
      {1.00000012F, true, true, false, FrameKind::kNoise},
      {1.99999988F, true, true, true, FrameKind::kNoise},
      {2.00000024F, true, true, false, FrameKind::kSmooth},
      {1e-40F, true, true, true, FrameKind::kNoise},
      {255.5F, true, true, false, FrameKind::kDark},
      {60000.0F, false, true, true, FrameKind::kNoise},
  };
  const RawGeometry g;
  std::uint32_t seed = 1000;
  for (const Case& c : cases) {
    FrameConverter converter = Converter();
    converter.SetContrastFactor(c.factor);
    ConversionOptions o;
    o.invert = c.invert;
    o.flip = c.flip;
    o.lineAveraging = c.averaging;
    const Frame raw = MakeFrame(seed++, c.kind);
    const Image got = Convert(converter, raw, o);
    const Image want = ConvertLiterally(raw, g, c.factor, o);
    EXPECT_EQ(got, want) << "factor " << c.factor << " invert " << c.invert << " flip " << c.flip
                         << " averaging " << c.averaging << ": " << FirstDifference(got, want);
  }
}

TEST_P(FrameConversionTest, OtherGeometriesConvertTheLinesTheirSizeHolds) {
  struct Case {
    RawGeometry geometry;
    std::uint32_t lines = 0;
    bool vector = false;  // the SSE2 kernel takes it (otherwise the scalar one does)
    bool wide = false;    // the AVX2 kernel takes it (otherwise the SSE2 one may)
  };
  const Case cases[] = {
      // line 300 would be whole, but the image has 300 rows
      {{121344, 402, 302}, 300, true, true},
      {{121344, 402, 250}, 300, true, true},  // a larger line step
      {{79998, 402, 302}, 198, true, true},   // a line must end before the last byte
      // the last block's 16-byte loads would reach past the buffer
      {{79999, 402, 302}, 199, false, false},
      {{80401, 402, 302}, 200, false, false},
      {{7000, 402, 302}, 17, true, true},
      {{6400, 402, 302}, 15, true, false},  // fewer lines than a block of sixteen
      {{4000, 402, 302}, 9, true, false},
      {{2500, 402, 302}, 6, false, false},  // fewer lines than a block of eight
      {{400, 402, 302}, 0, false, false},
      {{200000, 500, 302}, 300, true, true},  // longer lines
      // lines 100 thousandths apart: eight lie within one sample of each other, sixteen do not
      {{121344, 402, 70}, 300, true, false},
      {{121344, 402, 20}, 300, false, false},  // neighbouring lines 350 thousandths apart
  };
  for (const Case& c : cases) {
    FrameConverter converter = Converter(c.geometry);
    converter.SetContrastFactor(1.3F);
    const bool wide = GetParam() == Kernel::kAvx2 && c.wide;
    EXPECT_EQ(converter.ChosenKernel(), wide                            ? Kernel::kAvx2
                                        : GetParam() == Kernel::kScalar ? Kernel::kScalar
                                                                        : Kernel::kVector)
        << "size " << c.geometry.size << " lines " << c.geometry.lineCount;
    EXPECT_EQ(converter.ConvertsWithVectorKernel(), wide || (WantVector() && c.vector))
        << "size " << c.geometry.size << " lines " << c.geometry.lineCount;
    for (const bool averaging : {false, true}) {
      const Frame raw = MakeFrame(c.geometry.size, FrameKind::kNoise, c.geometry.size);
      std::uint32_t lines = 0;
      std::uint32_t literalLines = 0;
      const Image got = Convert(converter, raw, Averaging(averaging), &lines);
      const Image want =
          ConvertLiterally(raw, c.geometry, 1.3F, Averaging(averaging), &literalLines);
      EXPECT_EQ(lines, c.lines) << "size " << c.geometry.size;
      EXPECT_EQ(literalLines, c.lines) << "size " << c.geometry.size;
      EXPECT_EQ(got, want) << "size " << c.geometry.size << " line " << c.geometry.lineLength
                           << " averaging " << averaging << ": " << FirstDifference(got, want);
    }
  }
}

// The host's buffers come with whatever alignment its heap gives; the raw buffer too may sit
// anywhere. Neither kernel may depend on it.
TEST_P(FrameConversionTest, BuffersAtAnyAlignmentConvertTheSame) {
  FrameConverter converter = Converter();
  converter.SetContrastFactor(1.7F);
  const RawGeometry g;
  const Frame raw = MakeFrame(41, FrameKind::kNoise);
  for (const bool averaging : {false, true}) {
    const Image want = ConvertLiterally(raw, g, 1.7F, Averaging(averaging));
    for (const std::size_t offset : {1U, 2U, 4U, 7U, 8U, 13U}) {
      std::vector<std::uint8_t> rawAt(kRawSize + 16);
      std::vector<std::uint8_t> outAt(kImageSize + 32, 0x5A);
      std::copy(raw.begin(), raw.end(), rawAt.begin() + static_cast<std::ptrdiff_t>(offset));
      converter.Convert(rawAt.data() + offset, outAt.data() + 2 * offset, Averaging(averaging));
      const Image got(outAt.begin() + static_cast<std::ptrdiff_t>(2 * offset),
                      outAt.begin() + static_cast<std::ptrdiff_t>(2 * offset + kImageSize));
      EXPECT_EQ(got, want) << "offset " << offset << " averaging " << averaging << ": "
                           << FirstDifference(got, want);
      // Nothing written before or after the image.
      EXPECT_TRUE(std::all_of(outAt.begin(),
                              outAt.begin() + static_cast<std::ptrdiff_t>(2 * offset),
                              [](std::uint8_t b) { return b == 0x5A; }));
      EXPECT_TRUE(std::all_of(outAt.begin() + static_cast<std::ptrdiff_t>(2 * offset + kImageSize),
                              outAt.end(), [](std::uint8_t b) { return b == 0x5A; }));
    }
  }
}

// Converters are values: a copy or a move converts with tables of its own.
TEST_P(FrameConversionTest, CopiesAndMovesConvertLikeTheOriginal) {
  const RawGeometry g;
  const Frame raw = MakeFrame(43, FrameKind::kSmooth);
  const Image want = ConvertLiterally(raw, g, 1.45F, ConversionOptions{});
  auto original = std::make_unique<FrameConverter>(Converter());
  original->SetContrastFactor(1.45F);
  FrameConverter copied = *original;
  FrameConverter assigned = Converter(RawGeometry{4000, 402, 302});
  assigned = *original;
  original.reset();  // the copies must not share its storage
  FrameConverter moved = std::move(copied);
  for (const FrameConverter* c : {&moved, &assigned}) {
    EXPECT_EQ(c->ConvertsWithVectorKernel(), WantVector());
    const Image got = Convert(*c, raw, ConversionOptions{});
    EXPECT_EQ(got, want) << FirstDifference(got, want);
  }
}

// ---------------------------------------------------------------------------------------------
// Pixel values

// Raw line 5, pixel 53 samples position 5 x 23 + 53 x 1,545 = 82,000: exactly raw sample 82, so
// its interpolated value is that sample whatever its neighbour. It lands in row 294, column 206.
constexpr std::uint32_t kExactRow = 294;
constexpr std::uint32_t kExactCol = 206;

TEST_P(FrameConversionTest, ScalesTheInvertedSampleByTheFloatFactorAndTruncates) {
  struct Case {
    int contrast;
    std::uint8_t raw;
    std::uint8_t want;
  };
  const Case cases[] = {
      {30, 155, 129},                                 // 100 x 1.2999999523 = 129.99..., not 130
      {30, 100, 201},                                 // 155 x 1.3f
      {30, 0, 254},                                   // 331 is stored as 254
      {30, 245, 12},                                  // 10 x 1.3f
      {90, 245, 18},                                  // 10 x 1.8999999762
      {20, 250, 6},                                   // 5 x 1.2000000477
      {100, 128, 254}, {100, 200, 110}, {0, 0, 254},  // 255 is never stored
      {0, 1, 254},     {0, 255, 0},     {0, 100, 155},
  };
  for (const Case& c : cases) {
    FrameConverter converter = Converter();
    converter.SetContrastFactor(ContrastToFactor(c.contrast));
    const Frame raw(kRawSize, c.raw);
    const Image out = Convert(converter, raw, Averaging(false));
    EXPECT_EQ(Pixel(out, kExactRow, kExactCol), c.want)
        << "contrast " << c.contrast << " raw " << int{c.raw};
  }
}

TEST_P(FrameConversionTest, AtFactorOneWithoutAveragingEachPixelIsTheInvertedInterpolation) {
  FrameConverter converter = Converter();
  const RawGeometry g;
  for (const std::uint32_t seed : {7U, 8U}) {
    const Frame raw = MakeFrame(seed, seed % 2 == 0 ? FrameKind::kNoise : FrameKind::kSmooth);
    const Image out = Convert(converter, raw, Averaging(false));
    for (std::uint32_t j = 0; j < kH; ++j) {
      for (std::uint32_t i = 0; i < kW; ++i) {
        const std::uint32_t row = kH - 1 - j;
        const std::uint32_t col = kW - 1 - i;
        if (IsCorner(row, col)) {
          continue;
        }
        const std::uint32_t p = literal::Position(g, j, i);
        const std::uint8_t* line = raw.data() + std::size_t{j} * kL;
        const std::uint32_t v = literal::Interpolate(line[p / 1000], line[p / 1000 + 1], p % 1000);
        ASSERT_EQ(Pixel(out, row, col), std::min(255 - v, 254U)) << "line " << j << " sample " << i;
      }
    }
  }
}

TEST_P(FrameConversionTest, AveragingRunsLeftwardsFromAnUnaveragedLastColumn) {
  FrameConverter converter = Converter();  // factor 1, so only a 255 would reach the limit
  for (const std::uint32_t seed : {11U, 12U}) {
    Frame raw = MakeFrame(seed, seed % 2 == 0 ? FrameKind::kNoise : FrameKind::kSmooth);
    // Samples of 2 or more interpolate to at least 1, which inverts to at most 254.
    std::replace_if(
        raw.begin(), raw.end(), [](std::uint8_t b) { return b < 2; }, 2);
    const Image plain = Convert(converter, raw, Averaging(false));
    const Image averaged = Convert(converter, raw, Averaging(true));
    // Rows 0 and 299 have corners at both ends; the rest show the whole recursion.
    for (std::uint32_t row = 1; row + 1 < kH; ++row) {
      ASSERT_EQ(Pixel(averaged, row, kW - 1), Pixel(plain, row, kW - 1)) << "row " << row;
      for (std::uint32_t col = 0; col + 1 < kW; ++col) {
        const int want = (Pixel(averaged, row, col + 1) + Pixel(plain, row, col)) / 2;
        ASSERT_EQ(Pixel(averaged, row, col), want) << "row " << row << " column " << col;
      }
    }
  }
}

TEST_P(FrameConversionTest, NoPixelIsEver255) {
  FrameConverter converter = Converter();
  converter.SetContrastFactor(2.0F);
  for (const bool averaging : {false, true}) {
    const Frame raw = MakeFrame(21, FrameKind::kNoise);
    const Image out = Convert(converter, raw, Averaging(averaging));
    EXPECT_EQ(std::count(out.begin(), out.end(), std::uint8_t{255}), 0);
    EXPECT_GT(std::count(out.begin(), out.end(), std::uint8_t{254}), 20000);  // many at the limit
  }
}

// What a frame with an unmatched tag becomes. Two 255s interpolate to 255 only where the
// fraction is a multiple of 200; elsewhere the separately truncated quotients give 254.
TEST_P(FrameConversionTest, AllWhiteFrameBecomesZeroAndOne) {
  FrameConverter converter = Converter();
  converter.SetContrastFactor(1.3F);
  const RawGeometry g;
  const Frame raw(kRawSize, 255);

  const Image plain = Convert(converter, raw, Averaging(false));
  for (std::uint32_t j = 0; j < kH; ++j) {
    for (std::uint32_t i = 0; i < kW; ++i) {
      const std::uint32_t row = kH - 1 - j;
      const std::uint32_t col = kW - 1 - i;
      if (!IsCorner(row, col)) {
        const bool whole = literal::Position(g, j, i) % 200 == 0;
        ASSERT_EQ(Pixel(plain, row, col), whole ? 0 : 1) << "line " << j << " sample " << i;
      }
    }
  }
  EXPECT_EQ(std::count(plain.begin(), plain.end(), std::uint8_t{0}), 359);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), std::uint8_t{1}), 78000 - 359);

  // Averaging spreads each 0 leftwards: (1 + 0) / 2 and (0 + 1) / 2 are both 0.
  const Image averaged = Convert(converter, raw, Averaging(true));
  EXPECT_EQ(std::count(averaged.begin(), averaged.end(), std::uint8_t{0}), 28768);
  EXPECT_EQ(std::count(averaged.begin(), averaged.end(), std::uint8_t{1}), 78000 - 28768);
}

// ---------------------------------------------------------------------------------------------
// Geometry

// Pokes each sample of one raw line in turn and looks at which pixels move. The first and last
// columns of rows 0 and 299 are corners, overwritten after conversion: there the end samples
// show only through the averaging (the first) or not at all (the last).
TEST_P(FrameConversionTest, EachRawLineFillsItsOwnRowOverItsOwnSpan) {
  struct Case {
    std::uint32_t line;
    std::uint32_t row;
    bool averaging;
    std::uint32_t first, last;  // samples that show in the row
  };
  const Case cases[] = {
      {0, 299, true, 0, 399},     // reads 0 to 401; 400 and 401 only for the corner
      {1, 298, false, 0, 401},    // reads 0 to 401
      {149, 150, false, 3, 397},  // reads 3 to 397
      {298, 1, false, 6, 394},    // reads 6 to 394
      {299, 0, true, 6, 393},     // reads 6 to 394; 394 only for the corner
  };
  FrameConverter converter = Converter();
  const Frame base(kRawSize, 128);
  for (const Case& c : cases) {
    const ConversionOptions o = Averaging(c.averaging);
    const Image reference = Convert(converter, base, o);
    for (std::uint32_t s = 0; s < kL; ++s) {
      Frame raw = base;
      raw[std::size_t{c.line} * kL + s] = 0;
      Image out = Convert(converter, raw, o);
      for (const std::size_t corner :
           {std::size_t{0}, std::size_t{kW - 1}, (kH - 1) * std::size_t{kW}, kImageSize - 1}) {
        out[corner] = reference[corner];
      }
      const auto rowBegin = static_cast<std::ptrdiff_t>(std::size_t{c.row} * kW);
      const auto rowEnd = rowBegin + kW;
      ASSERT_TRUE(std::equal(out.begin(), out.begin() + rowBegin, reference.begin()))
          << "line " << c.line << " sample " << s << " changed a row above " << c.row;
      ASSERT_TRUE(std::equal(out.begin() + rowEnd, out.end(), reference.begin() + rowEnd))
          << "line " << c.line << " sample " << s << " changed a row below " << c.row;
      const bool rowChanged =
          !std::equal(out.begin() + rowBegin, out.begin() + rowEnd, reference.begin() + rowBegin);
      EXPECT_EQ(rowChanged, s >= c.first && s <= c.last) << "line " << c.line << " sample " << s;
    }
  }
}

TEST_P(FrameConversionTest, RawLines300And301AreNeverRead) {
  FrameConverter converter = Converter();
  converter.SetContrastFactor(1.5F);
  for (const bool averaging : {false, true}) {
    const Frame raw = MakeFrame(31, FrameKind::kNoise);
    Frame changed = raw;
    const Frame noise = MakeFrame(32, FrameKind::kNoise);
    const std::ptrdiff_t line300 = std::ptrdiff_t{300} * kL;
    std::copy(noise.begin() + line300, noise.end(), changed.begin() + line300);
    ASSERT_NE(raw, changed);
    EXPECT_EQ(Convert(converter, raw, Averaging(averaging)),
              Convert(converter, changed, Averaging(averaging)));
  }
}

// ---------------------------------------------------------------------------------------------
// Corners

struct CornerCase {
  const char* name;
  std::uint32_t row, col;
  std::uint32_t rowNeighbourRow, rowNeighbourCol;  // beside it in the same row
  std::uint32_t colNeighbourRow, colNeighbourCol;  // beside it in the same column
  std::uint32_t block[9][2];                       // the pixel copied for d = 1 to 9
};

const CornerCase kCorners[] = {
    {"top-left",
     0,
     0,
     0,
     1,
     1,
     0,
     {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}, {3, 1}, {3, 2}, {3, 3}}},
    {"top-right",
     0,
     259,
     0,
     258,
     1,
     259,
     {{1, 256}, {1, 257}, {1, 258}, {2, 256}, {2, 257}, {2, 258}, {3, 256}, {3, 257}, {3, 258}}},
    {"bottom-left",
     299,
     0,
     299,
     1,
     298,
     0,
     {{296, 1}, {296, 2}, {296, 3}, {297, 1}, {297, 2}, {297, 3}, {298, 1}, {298, 2}, {298, 3}}},
    {"bottom-right",
     299,
     259,
     299,
     258,
     298,
     259,
     {{296, 256},
      {296, 257},
      {296, 258},
      {297, 256},
      {297, 257},
      {297, 258},
      {298, 256},
      {298, 257},
      {298, 258}}},
};

// An image where every pixel of every corner block differs from its block neighbours.
Image PatternedImage() {
  Image image(kImageSize);
  for (std::size_t at = 0; at < kImageSize; ++at) {
    image[at] = static_cast<std::uint8_t>(((at / kW) * 7 + (at % kW) * 13) % 250);
  }
  return image;
}

TEST(FillCornersTest, EveryDigitAtEveryCorner) {
  for (const CornerCase& c : kCorners) {
    for (std::uint32_t sum = 0; sum <= 508; sum += 7) {  // every last digit, several tens
      Image image = PatternedImage();
      image[std::size_t{c.rowNeighbourRow} * kW + c.rowNeighbourCol] =
          static_cast<std::uint8_t>(sum / 2);
      image[std::size_t{c.colNeighbourRow} * kW + c.colNeighbourCol] =
          static_cast<std::uint8_t>(sum - sum / 2);
      const Image before = image;
      FillCorners(image.data(), kW, kH);

      const std::uint32_t d = sum % 10;
      const std::uint8_t want = d == 0 ? static_cast<std::uint8_t>(sum / 2)
                                       : Pixel(before, c.block[d - 1][0], c.block[d - 1][1]);
      EXPECT_EQ(Pixel(image, c.row, c.col), want) << c.name << " sum " << sum;
      for (std::size_t at = 0; at < kImageSize; ++at) {
        if (!IsCorner(static_cast<std::uint32_t>(at / kW), static_cast<std::uint32_t>(at % kW))) {
          ASSERT_EQ(image[at], before[at]) << c.name << " sum " << sum << " touched " << at;
        }
      }
    }
  }
}

TEST(FillCornersTest, TellingSums) {
  struct Case {
    std::uint32_t corner;  // index into kCorners
    std::uint8_t rowNeighbour, colNeighbour;
    std::uint32_t copiedRow, copiedCol;  // or, when the sum ends in 0:
    int mean;
  };
  const Case cases[] = {
      {0, 12, 8, 0, 0, 10},         // 20: the mean
      {0, 12, 9, 1, 1, -1},         // 21: (1, 1)
      {2, 0, 20, 0, 0, 10},         // 20 at the bottom-left too
      {1, 100, 101, 1, 256, -1},    // 201: top-right d = 1
      {1, 104, 105, 3, 258, -1},    // 209: top-right d = 9
      {3, 254, 254, 298, 257, -1},  // 508: d = 8
      {3, 0, 0, 0, 0, 0},          {2, 125, 125, 0, 0, 125},
  };
  for (const Case& c : cases) {
    const CornerCase& corner = kCorners[c.corner];
    Image image = PatternedImage();
    image[std::size_t{corner.rowNeighbourRow} * kW + corner.rowNeighbourCol] = c.rowNeighbour;
    image[std::size_t{corner.colNeighbourRow} * kW + corner.colNeighbourCol] = c.colNeighbour;
    const Image before = image;
    FillCorners(image.data(), kW, kH);
    const int want = c.mean >= 0 ? c.mean : Pixel(before, c.copiedRow, c.copiedCol);
    EXPECT_EQ(Pixel(image, corner.row, corner.col), want)
        << corner.name << " " << int{c.rowNeighbour} << " + " << int{c.colNeighbour};
  }
}

TEST(FillCornersTest, UsesTheGivenSize) {
  constexpr std::uint32_t w = 7;
  constexpr std::uint32_t h = 6;
  Image image(std::size_t{w} * h);
  for (std::size_t at = 0; at < image.size(); ++at) {
    image[at] = static_cast<std::uint8_t>(40 + at);
  }
  // Top-right: 5 + 1 = 6 copies (2, 5); bottom-left: 3 + 1 = 4 copies (3, 1); the others are set
  // to sums of 30 (the mean, 15) and 41 (a copy of (2, 3)).
  image[0 * w + 1] = 20;
  image[1 * w + 0] = 10;
  image[0 * w + 5] = 5;
  image[1 * w + 6] = 1;
  image[5 * w + 1] = 3;
  image[4 * w + 0] = 1;
  image[5 * w + 5] = 40;
  image[4 * w + 6] = 1;
  const Image before = image;
  FillCorners(image.data(), w, h);
  EXPECT_EQ(image[0], 15);
  EXPECT_EQ(image[w - 1], before[2 * w + 5]);
  EXPECT_EQ(image[std::size_t{h - 1} * w], before[3 * w + 1]);
  EXPECT_EQ(image[std::size_t{h} * w - 1], before[2 * w + 3]);
}

}  // namespace
}  // namespace fpsensor::imaging
