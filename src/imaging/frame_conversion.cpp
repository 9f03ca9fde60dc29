#include "imaging/frame_conversion.h"

#include <algorithm>
#include <bit>

namespace fpsensor::imaging {
namespace {

constexpr std::uint32_t kWidth = kOutWidth;
constexpr std::uint32_t kHeight = kOutHeight;
constexpr std::uint32_t kMaxStored = 254;  // 255 is never written
constexpr std::uint16_t kScaledCap = 510;
static_assert(sse2::kWidth == kWidth && sse2::kHeight == kHeight);

}  // namespace

FrameConverter::FrameConverter(const RawGeometry& geometry, Kernel kernel)
    : geometry_(geometry), kernel_(ResolveKernel(kernel)) {
  const std::uint64_t size = geometry.size;
  const std::uint64_t length = geometry.lineLength;
  if (geometry.lineCount != 0) {
    const std::uint64_t lineStep = 7000U / geometry.lineCount;
    const std::uint64_t span = length * 1000U;
    std::uint64_t offset = 0;
    for (std::uint32_t j = 0; j < kHeight; ++j) {
      if (offset + length >= size) {
        break;
      }
      const std::uint64_t start = lineStep * j;
      // Positions are 32-bit; a line whose arithmetic would wrap, or whose last sample pair would
      // lie past the buffer, is where the conversion ends.
      if (span > UINT32_MAX || 2 * start > span) {
        break;
      }
      const std::uint64_t step = (span - 2 * start) / kWidth;
      const std::uint64_t last = start + (kWidth - 1) * step;
      if (last > UINT32_MAX || offset + last / 1000 + 1 >= size) {
        break;
      }
      lineStart_[j] = static_cast<std::uint32_t>(start);
      lineStep_[j] = static_cast<std::uint32_t>(step);
      ++lines_;
      offset += length;
      if (offset > size) {
        break;
      }
    }
  }
  BuildBlockTables();
  SetContrastFactor(1.0F);
}

template <typename Visit>
bool FrameConverter::PlanBlocks(std::uint32_t rows, std::vector<sse2::BlockSpan>& spans,
                                std::vector<std::uint16_t>& lower, const Visit& visit) const {
  const std::uint32_t blocks = (lines_ + rows - 1) / rows;
  spans.assign(blocks, sse2::BlockSpan{});
  lower.assign(std::size_t{blocks} * kWidth, 0);
  for (std::uint32_t b = 0; b < blocks; ++b) {
    // The last block overlaps the one before it rather than running short: rows converted twice
    // come out the same.
    const std::uint32_t first = std::min(b * rows, lines_ - rows);
    const auto position = [&](std::uint32_t r, std::uint32_t i) {
      return lineStart_[first + r] + i * lineStep_[first + r];
    };
    std::uint32_t low = UINT32_MAX;
    std::uint32_t high = 0;
    for (std::uint32_t i = 0; i < kWidth; ++i) {
      std::uint32_t kMin = UINT32_MAX;
      std::uint32_t kMax = 0;
      for (std::uint32_t r = 0; r < rows; ++r) {
        kMin = std::min(kMin, position(r, i) / 1000);
        kMax = std::max(kMax, position(r, i) / 1000);
      }
      if (kMax > kMin + 1) {
        return false;  // lines too far apart for one pair of loads
      }
      low = std::min(low, kMin);
      high = std::max(high, kMin + 2);  // the pair loads reach sample k + 2
    }
    // Each of the block's lines is read in 16-byte pieces from sample low on.
    const std::uint32_t chunks = (high - low + 1 + 15) / 16;
    const std::uint64_t lastRead =
        std::uint64_t{first + rows - 1} * geometry_.lineLength + low + std::uint64_t{16} * chunks;
    if (16 * chunks > sse2::kMaxTransposed || lastRead > geometry_.size) {
      return false;
    }
    spans[b] = {static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(chunks)};
    for (std::uint32_t i = 0; i < kWidth; ++i) {
      const std::size_t at = std::size_t{b} * kWidth + i;
      std::uint32_t kMin = UINT32_MAX;
      for (std::uint32_t r = 0; r < rows; ++r) {
        kMin = std::min(kMin, position(r, i) / 1000);
      }
      lower[at] = static_cast<std::uint16_t>(kMin - low);
      for (std::uint32_t r = 0; r < rows; ++r) {
        visit(at, r, position(r, i) / 1000 > kMin, position(r, i) % 1000);
      }
    }
  }
  return true;
}

bool FrameConverter::BuildAvx2Tables() {
  if (lines_ < avx2::kBlockRows) {
    return false;
  }
  std::vector<sse2::BlockSpan> spans;
  std::vector<std::uint16_t> lower;
  AlignedArray<avx2::BlockStep, alignof(avx2::BlockStep)> steps(
      std::size_t{(lines_ + avx2::kBlockRows - 1) / avx2::kBlockRows} * kWidth);
  const bool planned =
      PlanBlocks(avx2::kBlockRows, spans, lower,
                 [&steps](std::size_t at, std::uint32_t r, bool upper, std::uint32_t f) {
                   const auto weight = static_cast<std::int16_t>((1000 - f) * 32);  // at least 32
                   steps[at].weightA[r] = static_cast<std::int16_t>(upper ? -weight : weight);
                 });
  if (!planned) {
    return false;
  }
  blockSpans_ = std::move(spans);
  blockLower_ = std::move(lower);
  wideSteps_ = std::move(steps);
  return true;
}

void FrameConverter::BuildBlockTables() {
  if (kernel_ == Kernel::kAvx2) {
    if (BuildAvx2Tables()) {
      return;
    }
    kernel_ = Kernel::kVector;  // the geometry does not suit it: the SSE2 kernel may
  }
  if (kernel_ == Kernel::kScalar || lines_ < kBlockRows) {
    return;
  }
  std::vector<sse2::BlockSpan> spans;
  std::vector<std::uint16_t> lower;
  const std::uint32_t blocks = (lines_ + kBlockRows - 1) / kBlockRows;
  AlignedArray<sse2::BlockStep, alignof(sse2::BlockStep)> steps(std::size_t{blocks} * kWidth);
  std::vector<std::uint8_t> upperRows(std::size_t{blocks} * kWidth * kBlockRows);
  const bool planned = PlanBlocks(
      kBlockRows, spans, lower, [&](std::size_t at, std::uint32_t r, bool upper, std::uint32_t f) {
        upperRows[at * kBlockRows + r] = upper ? 0xFF : 0;
        steps[at].weightA[r] = static_cast<std::uint16_t>((1000 - f) * 32);
      });
  if (!planned) {
    return;  // the scalar kernel does it all
  }
  blockSpans_ = std::move(spans);
  blockLower_ = std::move(lower);
  blockSteps_ = std::move(steps);
  blockUpper_ = std::move(upperRows);
}

void FrameConverter::SetContrastFactor(float factor) {
  factor_ = factor;
  // trunc(x * factor), the product in double precision, is exact for every 8-bit x: the float is
  // mantissa x 2^exponent, so the product is x x mantissa shifted. Working on the bits keeps the
  // tables independent of the floating-point unit and of any precision the host process has set.
  const auto bits = std::bit_cast<std::uint32_t>(factor);
  const std::uint32_t biased = (bits >> 23) & 0xFFU;
  const bool negative = (bits >> 31) != 0;
  const bool infinite = biased == 0xFF && (bits & 0x7FFFFFU) == 0;
  const bool nan = biased == 0xFF && !infinite;
  // factor = mantissa x 2^(exponent) for finite factors; denormals have no implicit bit.
  const std::uint32_t mantissa = (bits & 0x7FFFFFU) | (biased != 0 ? 0x800000U : 0U);
  const std::int32_t exponent = static_cast<std::int32_t>(biased != 0 ? biased : 1) - 150;
  for (std::uint32_t x = 0; x < scaled_.size(); ++x) {
    const std::uint64_t product = std::uint64_t{x} * mantissa;  // below 2^32
    std::uint64_t truncated = 0;
    if (negative || nan || x == 0) {
      truncated = 0;  // products of 0 or less, and NaN (inf x 0 included)
    } else if (infinite || exponent > 9) {
      truncated = kScaledCap;  // product is at least 2^23 x 2^10
    } else if (exponent >= 0) {
      truncated = product << exponent;
    } else if (exponent > -64) {
      truncated = product >> -exponent;
    }
    scaled_[x] = static_cast<std::uint16_t>(std::min<std::uint64_t>(truncated, kScaledCap));
  }
  // In [1, 2] a float is n / 2^23 with n an integer below 2^24 + 1, so x * factor truncated is
  // (x * n) >> 23, which the vector kernel splits into 16-bit products.
  vectorScale_ = !negative && bits >= std::bit_cast<std::uint32_t>(1.0F) &&
                 bits <= std::bit_cast<std::uint32_t>(2.0F);
  if (vectorScale_) {
    const std::uint32_t n = mantissa << (exponent + 23);  // exponent is -23, or -22 for 2.0
    scaleHigh_ = static_cast<std::uint16_t>(n >> 16);
    scaleLow_ = static_cast<std::uint16_t>(n & 0xFFFFU);
    vectorScale_ = kernel_ != Kernel::kAvx2 || FindScaleMultiplier();
  }
}

bool FrameConverter::FindScaleMultiplier() {
  // x * factor truncated is x * whole + trunc(x * (factor - whole)), and the second part is
  // (x * m) >> 16 for every x below 256 when m / 2^16 lies in the interval that each x allows:
  // t <= x * m / 2^16 < t + 1 with t the truncated part. Every float in 1.0 to 2.0 has one
  // (checked for all 2^23 of them), so this fails only on a factor the vector kernels do not take.
  const std::uint32_t whole = scaled_[1];
  std::uint64_t low = 0;
  std::uint64_t high = 0xFFFF;
  for (std::uint32_t x = 1; x < 256 && low <= high; ++x) {
    const std::uint64_t t = scaled_[x] - std::uint64_t{x} * whole;
    low = std::max(low, (t * 65536 + x - 1) / x);
    high = std::min(high, ((t + 1) * 65536 - 1) / x);
  }
  if (low > high || whole > 2) {
    return false;
  }
  scaleWhole_ = static_cast<std::uint16_t>(whole);
  scaleFraction_ = static_cast<std::uint16_t>(low);
  return true;
}

template <bool kAverage>
void FrameConverter::ConvertScalar(const std::uint8_t* raw, std::uint8_t* out, std::uint32_t mask,
                                   bool flip) const {
  for (std::uint32_t j = 0; j < lines_; ++j) {
    const std::uint8_t* line = raw + std::size_t{j} * geometry_.lineLength;
    std::uint8_t* row = out + std::size_t{flip ? kHeight - 1 - j : j} * kWidth;
    std::uint32_t position = lineStart_[j];
    const std::uint32_t step = lineStep_[j];
    std::uint32_t prev = 0;
    for (std::uint32_t i = 0; i < kWidth; ++i) {
      const std::uint32_t k = position / 1000;
      const std::uint32_t f = position - k * 1000;
      const std::uint32_t v = ((1000 - f) * line[k]) / 1000 + (f * line[k + 1]) / 1000;
      std::uint32_t w = scaled_[v ^ mask];
      if (kAverage && i > 0) {
        w = (prev + w) >> 1;
      }
      w = std::min(w, kMaxStored);
      row[kWidth - 1 - i] = static_cast<std::uint8_t>(w);
      prev = w;
      position += step;
    }
  }
}

std::uint32_t FrameConverter::Convert(const std::uint8_t* raw, std::uint8_t* out,
                                      const ConversionOptions& options) const {
  const std::uint32_t mask = options.invert ? 0xFFU : 0U;
  if (ConvertsWithVectorKernel() && kernel_ == Kernel::kAvx2) {
    const avx2::BlockJob job = {raw,
                                out,
                                lines_,
                                geometry_.lineLength,
                                blockSpans_.data(),
                                blockLower_.data(),
                                wideSteps_.data(),
                                mask,
                                scaleWhole_,
                                scaleFraction_,
                                options.flip,
                                options.lineAveraging};
    avx2::ConvertBlocks(job);
  } else if (ConvertsWithVectorKernel()) {
    const sse2::BlockJob job = {raw,
                                out,
                                lines_,
                                geometry_.lineLength,
                                blockSpans_.data(),
                                blockLower_.data(),
                                blockSteps_.data(),
                                blockUpper_.data(),
                                mask,
                                scaleHigh_,
                                scaleLow_,
                                options.flip,
                                options.lineAveraging};
    sse2::ConvertBlocks(job);
  } else if (options.lineAveraging) {
    ConvertScalar<true>(raw, out, mask, options.flip);
  } else {
    ConvertScalar<false>(raw, out, mask, options.flip);
  }
  FillCorners(out, kOutWidth, kOutHeight);
  return lines_;
}

namespace {

// One corner: rowStep and colStep point inward; the 3 x 3 block starts at blockRow, blockCol and
// is numbered in increasing image coordinates.
void FillCorner(std::uint8_t* image, std::int32_t width, std::int32_t row, std::int32_t col,
                std::int32_t rowStep, std::int32_t colStep, std::int32_t blockRow,
                std::int32_t blockCol) {
  const auto at = [&](std::int32_t r, std::int32_t c) -> std::uint8_t& {
    return image[static_cast<std::ptrdiff_t>(r) * width + c];
  };
  const std::int32_t sum = at(row, col + colStep) + at(row + rowStep, col);
  const std::int32_t d = sum % 10;
  at(row, col) = d == 0 ? static_cast<std::uint8_t>(sum / 2)
                        : at(blockRow + (d - 1) / 3, blockCol + (d - 1) % 3);
}

}  // namespace

void FillCorners(std::uint8_t* image, std::int32_t width, std::int32_t height) {
  const std::int32_t w = width;
  const std::int32_t h = height;
  FillCorner(image, w, 0, 0, 1, 1, 1, 1);
  FillCorner(image, w, 0, w - 1, 1, -1, 1, w - 4);
  FillCorner(image, w, h - 1, 0, -1, 1, h - 4, 1);
  FillCorner(image, w, h - 1, w - 1, -1, -1, h - 4, w - 4);
}

}  // namespace fpsensor::imaging
