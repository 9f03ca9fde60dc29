#include "imaging/frame_conversion.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fpsensor::imaging {
namespace {

constexpr std::uint32_t kWidth = kOutWidth;
constexpr std::uint32_t kHeight = kOutHeight;
constexpr std::uint32_t kMaxStored = 254;  // 255 is never written
constexpr std::uint16_t kScaledCap = 510;

}  // namespace

FrameConverter::FrameConverter(const RawGeometry& geometry) : geometry_(geometry) {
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

void FrameConverter::BuildBlockTables() {
#if defined(__SSE2__)
  if (lines_ < kBlockRows) {
    return;
  }
  const std::uint32_t blocks = (lines_ + kBlockRows - 1) / kBlockRows;
  std::vector<BlockSpan> spans(blocks);
  std::vector<std::uint16_t> lower(std::size_t{blocks} * kWidth);
  std::vector<BlockStep> steps(std::size_t{blocks} * kWidth);
  for (std::uint32_t b = 0; b < blocks; ++b) {
    // The last block overlaps the one before it rather than running short: rows converted twice
    // come out the same.
    const std::uint32_t first = std::min(b * kBlockRows, lines_ - kBlockRows);
    const auto position = [&](std::uint32_t r, std::uint32_t i) {
      return lineStart_[first + r] + i * lineStep_[first + r];
    };
    std::uint32_t low = UINT32_MAX;
    std::uint32_t high = 0;
    for (std::uint32_t i = 0; i < kWidth; ++i) {
      std::uint32_t kMin = UINT32_MAX;
      std::uint32_t kMax = 0;
      for (std::uint32_t r = 0; r < kBlockRows; ++r) {
        kMin = std::min(kMin, position(r, i) / 1000);
        kMax = std::max(kMax, position(r, i) / 1000);
      }
      if (kMax > kMin + 1) {
        return;  // lines too far apart for one pair of loads: the scalar kernel does it all
      }
      low = std::min(low, kMin);
      high = std::max(high, kMin + 2);  // the pair loads reach sample k + 2
    }
    const std::uint32_t chunks = (high - low + 1 + 15) / 16;
    const std::uint64_t lastRead = std::uint64_t{first + kBlockRows - 1} * geometry_.lineLength +
                                   low + std::uint64_t{16} * chunks;
    if (16 * chunks > kMaxTransposed || lastRead > geometry_.size) {
      return;
    }
    spans[b] = {static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(chunks)};
    for (std::uint32_t i = 0; i < kWidth; ++i) {
      const std::size_t at = std::size_t{b} * kWidth + i;
      std::uint32_t kMin = UINT32_MAX;
      for (std::uint32_t r = 0; r < kBlockRows; ++r) {
        kMin = std::min(kMin, position(r, i) / 1000);
      }
      lower[at] = static_cast<std::uint16_t>(kMin - low);
      for (std::uint32_t r = 0; r < kBlockRows; ++r) {
        const std::uint8_t upper = position(r, i) / 1000 > kMin ? 0xFF : 0;
        steps[at].upper[r] = upper;
        steps[at].upper[r + kBlockRows] = upper;
        const std::uint32_t f = position(r, i) % 1000;
        steps[at].weightA[r] = static_cast<std::uint16_t>((1000 - f) * 32);
        steps[at].weightB[r] = static_cast<std::uint16_t>(f * 32);
      }
    }
  }
  blockSpans_ = std::move(spans);
  blockLower_ = std::move(lower);
  blockSteps_ = std::move(steps);
#endif
}

void FrameConverter::SetContrastFactor(float factor) {
  factor_ = factor;
  const double wide = factor;
  for (std::uint32_t x = 0; x < scaled_.size(); ++x) {
    const double product = x * wide;
    if (!(product > 0.0)) {
      scaled_[x] = 0;  // also NaN
    } else if (product >= kScaledCap) {
      scaled_[x] = kScaledCap;
    } else {
      scaled_[x] = static_cast<std::uint16_t>(product);
    }
  }
  // In [1, 2] a float is n / 2^23 with n an integer below 2^24 + 1, so x * factor truncated is
  // (x * n) >> 23, which the vector kernel splits into 16-bit products.
  vectorScale_ = wide >= 1.0 && wide <= 2.0;
  if (vectorScale_) {
    const auto n = static_cast<std::uint32_t>(wide * 8388608.0);
    scaleHigh_ = static_cast<std::uint16_t>(n >> 16);
    scaleLow_ = static_cast<std::uint16_t>(n & 0xFFFFU);
  }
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

#if defined(__SSE2__)
namespace {

// Eight lanes, one per row of the block.
constexpr int kLanes = 8;

// Eight raw lines, stride apart, become sample-major: 16 x chunks samples of eight bytes each.
inline void TransposeLines(const std::uint8_t* src, std::size_t stride, std::uint32_t chunks,
                           std::uint8_t* dst) {
  const auto load = [&](std::size_t r) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + r * stride));
  };
  for (std::uint32_t c = 0; c < chunks; ++c, src += 16, dst += 128) {
    const __m128i r0 = load(0);
    const __m128i r1 = load(1);
    const __m128i r2 = load(2);
    const __m128i r3 = load(3);
    const __m128i r4 = load(4);
    const __m128i r5 = load(5);
    const __m128i r6 = load(6);
    const __m128i r7 = load(7);
    const __m128i p01l = _mm_unpacklo_epi8(r0, r1);
    const __m128i p01h = _mm_unpackhi_epi8(r0, r1);
    const __m128i p23l = _mm_unpacklo_epi8(r2, r3);
    const __m128i p23h = _mm_unpackhi_epi8(r2, r3);
    const __m128i p45l = _mm_unpacklo_epi8(r4, r5);
    const __m128i p45h = _mm_unpackhi_epi8(r4, r5);
    const __m128i p67l = _mm_unpacklo_epi8(r6, r7);
    const __m128i p67h = _mm_unpackhi_epi8(r6, r7);
    const __m128i q0 = _mm_unpacklo_epi16(p01l, p23l);  // samples 0 to 3, rows 0 to 3
    const __m128i q1 = _mm_unpackhi_epi16(p01l, p23l);
    const __m128i q2 = _mm_unpacklo_epi16(p01h, p23h);
    const __m128i q3 = _mm_unpackhi_epi16(p01h, p23h);
    const __m128i q4 = _mm_unpacklo_epi16(p45l, p67l);  // samples 0 to 3, rows 4 to 7
    const __m128i q5 = _mm_unpackhi_epi16(p45l, p67l);
    const __m128i q6 = _mm_unpacklo_epi16(p45h, p67h);
    const __m128i q7 = _mm_unpackhi_epi16(p45h, p67h);
    __m128i* out = reinterpret_cast<__m128i*>(dst);
    _mm_store_si128(out + 0, _mm_unpacklo_epi32(q0, q4));
    _mm_store_si128(out + 1, _mm_unpackhi_epi32(q0, q4));
    _mm_store_si128(out + 2, _mm_unpacklo_epi32(q1, q5));
    _mm_store_si128(out + 3, _mm_unpackhi_epi32(q1, q5));
    _mm_store_si128(out + 4, _mm_unpacklo_epi32(q2, q6));
    _mm_store_si128(out + 5, _mm_unpackhi_epi32(q2, q6));
    _mm_store_si128(out + 6, _mm_unpacklo_epi32(q3, q7));
    _mm_store_si128(out + 7, _mm_unpackhi_epi32(q3, q7));
  }
}

struct VectorConstants {
  __m128i mask;
  __m128i scaleHigh;
  __m128i scaleLow;
};

// One sample index of eight rows up to the contrast product, before averaging and the limit.
// samples points at sample k of the transposed lines, s at the step's table entry. Each quotient (g
// x a) / 1000 is taken as
// ((32 g x 256 a) >> 16) / 125, the division by 125 as a multiply by 33,555 and a shift by 22,
// exact for every dividend below 31,876.
[[gnu::always_inline]] inline __m128i Sample(const std::uint8_t* samples, const __m128i* s,
                                             const VectorConstants& k) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples));  // k, k + 1
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + 8));
  // Bytes 0 to 7 become a, bytes 8 to 15 b, each row taking k or k + 1 as its own position says.
  const __m128i pairs = _mm_xor_si128(low, _mm_and_si128(_mm_xor_si128(low, high), s[0]));
  const __m128i weightA = _mm_load_si128(s + 1);
  const __m128i weightB = _mm_load_si128(s + 2);
  const __m128i a = _mm_unpacklo_epi8(_mm_setzero_si128(), pairs);
  const __m128i b = _mm_unpackhi_epi8(_mm_setzero_si128(), pairs);
  const __m128i magic = _mm_set1_epi16(static_cast<short>(33555));
  const __m128i qa = _mm_srli_epi16(_mm_mulhi_epu16(_mm_mulhi_epu16(weightA, a), magic), 6);
  const __m128i qb = _mm_srli_epi16(_mm_mulhi_epu16(_mm_mulhi_epu16(weightB, b), magic), 6);
  const __m128i x = _mm_xor_si128(_mm_add_epi16(qa, qb), k.mask);
  // (x * n) >> 23 = (x * high + (x * low) >> 16) >> 7; x * high is at most 255 x 256 and the
  // sum at most 65,534, so everything stays within 16 bits.
  return _mm_srli_epi16(
      _mm_add_epi16(_mm_mullo_epi16(x, k.scaleHigh), _mm_mulhi_epu16(x, k.scaleLow)), 7);
}

// Sample i of eight rows, averaged with the finished sample before it and limited.
template <bool kAverage>
[[gnu::always_inline]] inline __m128i Step(const std::uint8_t* transposed,
                                           const std::uint16_t* lower, const __m128i* steps,
                                           const VectorConstants& k, __m128i limit, std::uint32_t i,
                                           __m128i& prev) {
  __m128i w = Sample(transposed + 8 * std::size_t{lower[i]}, steps + 3 * std::size_t{i}, k);
  if (kAverage) {
    w = _mm_srli_epi16(_mm_add_epi16(prev, w), 1);
  }
  prev = _mm_min_epi16(w, limit);
  return prev;
}

// Both halves through the unaligned 8-byte store: rows start at any byte, and the compiler's
// _mm_storeh_pd is a plain store of a double, which needs 8-byte alignment.
inline void StoreTwoRows(std::uint8_t* row, std::ptrdiff_t rowStep, __m128i two) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(row), two);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(row + rowStep), _mm_unpackhi_epi64(two, two));
}

// Eight finished samples s0..s7 of eight rows become eight bytes of each row. Sample i lands in
// column W - 1 - i, so each row's bytes run from s7 to s0.
[[gnu::always_inline]] inline void StoreGroup(__m128i s0, __m128i s1, __m128i s2, __m128i s3,
                                              __m128i s4, __m128i s5, __m128i s6, __m128i s7,
                                              std::uint8_t* row, std::ptrdiff_t rowStep) {
  const __m128i p75 = _mm_packus_epi16(s7, s5);
  const __m128i p64 = _mm_packus_epi16(s6, s4);
  const __m128i p31 = _mm_packus_epi16(s3, s1);
  const __m128i p20 = _mm_packus_epi16(s2, s0);
  const __m128i w76 = _mm_unpacklo_epi8(p75, p64);
  const __m128i w54 = _mm_unpackhi_epi8(p75, p64);
  const __m128i w32 = _mm_unpacklo_epi8(p31, p20);
  const __m128i w10 = _mm_unpackhi_epi8(p31, p20);
  const __m128i highLo = _mm_unpacklo_epi16(w76, w54);
  const __m128i highHi = _mm_unpackhi_epi16(w76, w54);
  const __m128i lowLo = _mm_unpacklo_epi16(w32, w10);
  const __m128i lowHi = _mm_unpackhi_epi16(w32, w10);
  StoreTwoRows(row, rowStep, _mm_unpacklo_epi32(highLo, lowLo));
  StoreTwoRows(row + 2 * rowStep, rowStep, _mm_unpackhi_epi32(highLo, lowLo));
  StoreTwoRows(row + 4 * rowStep, rowStep, _mm_unpacklo_epi32(highHi, lowHi));
  StoreTwoRows(row + 6 * rowStep, rowStep, _mm_unpackhi_epi32(highHi, lowHi));
}

}  // namespace
#endif

template <bool kAverage>
void FrameConverter::ConvertBlocks(const std::uint8_t* raw, std::uint8_t* out, std::uint32_t mask,
                                   bool flip) const {
#if defined(__SSE2__)
  static_assert(kBlockRows == kLanes);
  const VectorConstants constants = {_mm_set1_epi16(static_cast<short>(mask)),
                                     _mm_set1_epi16(static_cast<short>(scaleHigh_)),
                                     _mm_set1_epi16(static_cast<short>(scaleLow_))};
  const __m128i limit = _mm_set1_epi16(static_cast<short>(kMaxStored));
  const std::uint32_t blocks = (lines_ + kBlockRows - 1) / kBlockRows;
  const std::ptrdiff_t rowStep = flip ? -std::ptrdiff_t{kWidth} : std::ptrdiff_t{kWidth};
  static_assert(sizeof(BlockStep) == 3 * sizeof(__m128i));
  alignas(16) std::uint8_t transposed[kMaxTransposed * kBlockRows];
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const std::uint32_t first = std::min(b * kBlockRows, lines_ - kBlockRows);
    const BlockSpan span = blockSpans_[b];
    TransposeLines(raw + std::size_t{first} * geometry_.lineLength + span.first,
                   geometry_.lineLength, span.chunks, transposed);
    const std::uint16_t* lower = blockLower_.data() + std::size_t{b} * kWidth;
    // Each step is three vectors: the upper-sample mask and the two weights.
    const auto* steps =
        reinterpret_cast<const __m128i*>(blockSteps_.data() + std::size_t{b} * kWidth);
    std::uint8_t* row0 = out + std::size_t{flip ? kHeight - 1 - first : first} * kWidth;
    // Averaging sample 0 with itself leaves it as it is, so no pass needs a first-sample case.
    __m128i prev = Sample(transposed + 8 * std::size_t{lower[0]}, steps, constants);
    std::uint32_t i = 0;
    while (i + kLanes <= kWidth) {
      const __m128i s0 = Step<kAverage>(transposed, lower, steps, constants, limit, i++, prev);
      const __m128i s1 = Step<kAverage>(transposed, lower, steps, constants, limit, i++, prev);
      const __m128i s2 = Step<kAverage>(transposed, lower, steps, constants, limit, i++, prev);
      const __m128i s3 = Step<kAverage>(transposed, lower, steps, constants, limit, i++, prev);
      const __m128i s4 = Step<kAverage>(transposed, lower, steps, constants, limit, i++, prev);
      const __m128i s5 = Step<kAverage>(transposed, lower, steps, constants, limit, i++, prev);
      const __m128i s6 = Step<kAverage>(transposed, lower, steps, constants, limit, i++, prev);
      const __m128i s7 = Step<kAverage>(transposed, lower, steps, constants, limit, i++, prev);
      StoreGroup(s0, s1, s2, s3, s4, s5, s6, s7, row0 + (kWidth - i), rowStep);
    }
    // The last few samples (four, for 260 columns) go out one byte at a time.
    while (i < kWidth) {
      alignas(16) std::uint16_t lanes[kLanes];
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes),
                      Step<kAverage>(transposed, lower, steps, constants, limit, i++, prev));
      for (std::uint32_t r = 0; r < kBlockRows; ++r) {
        row0[r * rowStep + static_cast<std::ptrdiff_t>(kWidth - i)] =
            static_cast<std::uint8_t>(lanes[r]);
      }
    }
  }
#else
  ConvertScalar<kAverage>(raw, out, mask, flip);
#endif
}

std::uint32_t FrameConverter::Convert(const std::uint8_t* raw, std::uint8_t* out,
                                      const ConversionOptions& options) const {
  const std::uint32_t mask = options.invert ? 0xFFU : 0U;
  const bool vector = vectorScale_ && !blockSteps_.empty();
  if (vector && options.lineAveraging) {
    ConvertBlocks<true>(raw, out, mask, options.flip);
  } else if (vector) {
    ConvertBlocks<false>(raw, out, mask, options.flip);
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
