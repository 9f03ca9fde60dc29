// The AVX2 conversion kernel, for the 64-bit build only. Built with AVX2 enabled, so the same
// confinement as the SSE2 kernels holds: no include beyond the intrinsics and the kernels' own
// headers, no std:: function or template, nothing inline with external linkage (see
// vector_kernels.h). It reads the SSE2 kernel's tables and does the same arithmetic, two blocks of
// eight rows at a time: each 128-bit half of a register carries one block, and the in-lane unpacks
// and packs keep them apart.
#include <immintrin.h>

#include "imaging/vector_kernels.h"
#include "imaging/vector_transpose.h"

namespace fpsensor::imaging::avx2 {
namespace {

using sse2::BlockJob;
using sse2::BlockSpan;
using sse2::kBlockRows;
using sse2::kHeight;
using sse2::kMaxTransposed;
using sse2::kWidth;

constexpr std::uint32_t kGroup = 8;        // samples per pass of the stores
constexpr std::uint32_t kMaxStored = 254;  // 255 is never written

// Sixteen bytes at each address, the first in the low half.
[[gnu::always_inline]] inline __m256i LoadHalves(const void* low, const void* high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// One of the two blocks a pass converts: its scratch copy and its tables.
struct BlockView {
  const std::uint8_t* transposed;
  const std::uint16_t* lower;
  const __m128i* steps;
  const std::uint8_t* upper;
  std::uint8_t* row0;  // output row of the block's first line
};

struct Constants {
  __m256i weightSum;  // 32,000: the two weights of a row together
  __m256i mask;
  __m256i scaleHigh;
  __m256i scaleLow;
  __m256i magic;  // divides by 125 after the shift by 16, with the shift by 6 below
  __m256i limit;
  __m256i thousand;
};

// Sample i of both blocks' sixteen rows up to the contrast product, before averaging and the
// limit; the arithmetic and its exactness are those of the SSE2 kernel.
[[gnu::always_inline]] inline __m256i Sample(const BlockView& v0, const BlockView& v1,
                                             std::uint32_t i, __m256i fraction,
                                             const Constants& k) {
  const std::uint8_t* s0 = v0.transposed + 8 * std::size_t{v0.lower[i]};
  const std::uint8_t* s1 = v1.transposed + 8 * std::size_t{v1.lower[i]};
  const __m256i low = LoadHalves(s0, s1);           // samples k, k + 1 of each block
  const __m256i high = LoadHalves(s0 + 8, s1 + 8);  // k + 1, k + 2
  const __m256i rows = _mm256_inserti128_si256(
      _mm256_castsi128_si256(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v0.upper + 8 * std::size_t{i}))),
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v1.upper + 8 * std::size_t{i})), 1);
  const __m256i pairs = _mm256_blendv_epi8(low, high, _mm256_unpacklo_epi64(rows, rows));
  const __m256i weightB = _mm256_slli_epi16(fraction, 5);
  const __m256i weightA = _mm256_sub_epi16(k.weightSum, weightB);
  const __m256i a = _mm256_unpacklo_epi8(_mm256_setzero_si256(), pairs);
  const __m256i b = _mm256_unpackhi_epi8(_mm256_setzero_si256(), pairs);
  const __m256i qa =
      _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_mulhi_epu16(weightA, a), k.magic), 6);
  const __m256i qb =
      _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_mulhi_epu16(weightB, b), k.magic), 6);
  const __m256i x = _mm256_xor_si256(_mm256_add_epi16(qa, qb), k.mask);
  return _mm256_srli_epi16(
      _mm256_add_epi16(_mm256_mullo_epi16(x, k.scaleHigh), _mm256_mulhi_epu16(x, k.scaleLow)), 7);
}

// The fraction of each row's position at sample i, from the first two samples' weights: the
// positions advance by a fixed step along a line, so the fractions advance by that step modulo
// 1000. Sixteen fractions in a register are cheaper than sixteen weights per sample read from
// a table that would crowd the cache.
struct Fractions {
  __m256i now;
  __m256i step;
};

[[gnu::always_inline]] inline __m256i FractionsOf(const __m128i* steps0, const __m128i* steps1,
                                                  std::uint32_t i, const Constants& k) {
  const __m256i weightA = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_load_si128(steps0 + i)), _mm_load_si128(steps1 + i), 1);
  return _mm256_srli_epi16(_mm256_sub_epi16(k.weightSum, weightA), 5);
}

[[gnu::always_inline]] inline Fractions FirstFractions(const BlockView& v0, const BlockView& v1,
                                                       const Constants& k) {
  const __m256i f0 = FractionsOf(v0.steps, v1.steps, 0, k);
  const __m256i f1 = FractionsOf(v0.steps, v1.steps, 1, k);
  // (f1 - f0) mod 1000, taking the smaller of the difference and the difference plus 1000 as
  // unsigned numbers.
  const __m256i d = _mm256_sub_epi16(f1, f0);
  return {f0, _mm256_min_epu16(d, _mm256_add_epi16(d, k.thousand))};
}

[[gnu::always_inline]] inline void Advance(Fractions& f, const Constants& k) {
  const __m256i next = _mm256_add_epi16(f.now, f.step);  // below 2,000
  f.now = _mm256_min_epu16(next, _mm256_sub_epi16(next, k.thousand));
}

template <bool kAverage>
[[gnu::always_inline]] inline __m256i Step(const BlockView& v0, const BlockView& v1,
                                           std::uint32_t i, Fractions& f, const Constants& k,
                                           __m256i& prev) {
  __m256i w = Sample(v0, v1, i, f.now, k);
  Advance(f, k);
  if (kAverage) {
    w = _mm256_srli_epi16(_mm256_add_epi16(prev, w), 1);
  }
  prev = _mm256_min_epi16(w, k.limit);
  return prev;
}

// Output rows are 260 bytes apart: eight bytes of a row have no alignment to rely on (see the
// SSE2 kernel for the movhps builtin).
inline void StoreTwoRows(std::uint8_t* row, std::ptrdiff_t rowStep, __m128i two) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(row), two);
  _mm_storeh_pi(reinterpret_cast<__m64*>(row + rowStep), _mm_castsi128_ps(two));
}

// Eight finished samples of sixteen rows become eight bytes of each row, the low halves going to
// the first block's rows at row0 and the high halves to the second block's at row1.
[[gnu::always_inline]] inline void StoreGroup(const __m256i (&s)[kGroup], std::uint8_t* row0,
                                              std::uint8_t* row1, std::ptrdiff_t rowStep) {
  const __m256i p75 = _mm256_packus_epi16(s[7], s[5]);
  const __m256i p64 = _mm256_packus_epi16(s[6], s[4]);
  const __m256i p31 = _mm256_packus_epi16(s[3], s[1]);
  const __m256i p20 = _mm256_packus_epi16(s[2], s[0]);
  const __m256i w76 = _mm256_unpacklo_epi8(p75, p64);
  const __m256i w54 = _mm256_unpackhi_epi8(p75, p64);
  const __m256i w32 = _mm256_unpacklo_epi8(p31, p20);
  const __m256i w10 = _mm256_unpackhi_epi8(p31, p20);
  const __m256i highLo = _mm256_unpacklo_epi16(w76, w54);
  const __m256i highHi = _mm256_unpackhi_epi16(w76, w54);
  const __m256i lowLo = _mm256_unpacklo_epi16(w32, w10);
  const __m256i lowHi = _mm256_unpackhi_epi16(w32, w10);
  const __m256i rows01 = _mm256_unpacklo_epi32(highLo, lowLo);
  const __m256i rows23 = _mm256_unpackhi_epi32(highLo, lowLo);
  const __m256i rows45 = _mm256_unpacklo_epi32(highHi, lowHi);
  const __m256i rows67 = _mm256_unpackhi_epi32(highHi, lowHi);
  StoreTwoRows(row0, rowStep, _mm256_castsi256_si128(rows01));
  StoreTwoRows(row0 + 2 * rowStep, rowStep, _mm256_castsi256_si128(rows23));
  StoreTwoRows(row0 + 4 * rowStep, rowStep, _mm256_castsi256_si128(rows45));
  StoreTwoRows(row0 + 6 * rowStep, rowStep, _mm256_castsi256_si128(rows67));
  StoreTwoRows(row1, rowStep, _mm256_extracti128_si256(rows01, 1));
  StoreTwoRows(row1 + 2 * rowStep, rowStep, _mm256_extracti128_si256(rows23, 1));
  StoreTwoRows(row1 + 4 * rowStep, rowStep, _mm256_extracti128_si256(rows45, 1));
  StoreTwoRows(row1 + 6 * rowStep, rowStep, _mm256_extracti128_si256(rows67, 1));
}

template <bool kAverage>
void Convert(const BlockJob& job) {
  static_assert(kBlockRows == 8 && sizeof(sse2::BlockStep) == sizeof(__m128i));
  const Constants constants = {_mm256_set1_epi16(32000),
                               _mm256_set1_epi16(static_cast<short>(job.mask)),
                               _mm256_set1_epi16(static_cast<short>(job.scaleHigh)),
                               _mm256_set1_epi16(static_cast<short>(job.scaleLow)),
                               _mm256_set1_epi16(static_cast<short>(33555)),
                               _mm256_set1_epi16(static_cast<short>(kMaxStored)),
                               _mm256_set1_epi16(1000)};
  const std::uint32_t blocks = (job.lines + kBlockRows - 1) / kBlockRows;
  const std::ptrdiff_t rowStep = job.flip ? -std::ptrdiff_t{kWidth} : std::ptrdiff_t{kWidth};
  alignas(16) std::uint8_t transposed[2][kMaxTransposed * kBlockRows];
  const auto view = [&](std::uint32_t b, std::uint8_t* scratch) {
    // The last block overlaps the one before it rather than running short: rows converted twice
    // come out the same.
    const std::uint32_t first =
        b * kBlockRows < job.lines - kBlockRows ? b * kBlockRows : job.lines - kBlockRows;
    const BlockSpan span = job.spans[b];
    TransposeLines(job.raw + std::size_t{first} * job.lineLength + span.first, job.lineLength,
                   span.chunks, scratch);
    return BlockView{scratch, job.lower + std::size_t{b} * kWidth,
                     reinterpret_cast<const __m128i*>(job.steps + std::size_t{b} * kWidth),
                     job.upper + std::size_t{b} * kWidth * kBlockRows,
                     job.out + std::size_t{job.flip ? kHeight - 1 - first : first} * kWidth};
  };
  for (std::uint32_t b = 0; b < blocks; b += 2) {
    // With an odd number of blocks the last one fills both halves; its rows are written twice,
    // the same both times.
    const BlockView v0 = view(b, transposed[0]);
    const BlockView v1 = view(b + 1 < blocks ? b + 1 : b, transposed[1]);
    // Averaging sample 0 with itself leaves it as it is, so no pass needs a first-sample case.
    Fractions f = FirstFractions(v0, v1, constants);
    __m256i prev = Sample(v0, v1, 0, f.now, constants);
    std::uint32_t i = 0;
    while (i + kGroup <= kWidth) {
      __m256i s[kGroup];
#pragma GCC unroll 8
      for (std::uint32_t g = 0; g < kGroup; ++g) {
        s[g] = Step<kAverage>(v0, v1, i++, f, constants, prev);
      }
      StoreGroup(s, v0.row0 + (kWidth - i), v1.row0 + (kWidth - i), rowStep);
    }
    // The last few samples (four, for 260 columns) go out one byte at a time.
    while (i < kWidth) {
      alignas(32) std::uint16_t lanes[2 * kBlockRows];
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes),
                         Step<kAverage>(v0, v1, i++, f, constants, prev));
      for (std::uint32_t r = 0; r < kBlockRows; ++r) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r) * rowStep + (kWidth - i);
        v0.row0[at] = static_cast<std::uint8_t>(lanes[r]);
        v1.row0[at] = static_cast<std::uint8_t>(lanes[kBlockRows + r]);
      }
    }
  }
}

}  // namespace

void ConvertBlocks(const BlockJob& job) {
  if (job.averaging) {
    Convert<true>(job);
  } else {
    Convert<false>(job);
  }
}

}  // namespace fpsensor::imaging::avx2
