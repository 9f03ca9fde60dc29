// The AVX2 conversion kernel. Built with AVX2 enabled, in both builds, so the same confinement as
// the SSE2 kernels holds: no include beyond the intrinsics and the kernels' own header, no std::
// function or template, nothing inline with external linkage (see vector_kernels.h).
//
// Sixteen output rows go together, rows 0 to 7 in the low lane of each register and rows 8 to 15
// in the high one. Their raw lines are first transposed into a scratch copy of sixteen 16-bit
// words per sample, each sample in the high byte of its word, so that one aligned load gives
// sample k of all sixteen rows ready to be weighed; since the sixteen lines' positions lie within
// one sample of each other, three such loads and two blends give every row its own pair. The
// interpolation is the SSE2 kernel's. The factor is applied as x + ((x * m) >> 16), m found for
// it by FrameConverter, and the line averaging runs on 511 - v, where the average that rounds up
// is the complement of the average that truncates: one instruction, on a chain two long.
#include <immintrin.h>

#include "imaging/vector_kernels.h"

namespace fpsensor::imaging::avx2 {
namespace {

using sse2::BlockSpan;
using sse2::kHeight;
using sse2::kMaxTransposed;
using sse2::kWidth;

constexpr std::uint32_t kHalf = kBlockRows / 2;  // rows per 128-bit lane
constexpr std::uint32_t kGroup = 8;              // samples per transpose to rows
// Odd and at least the largest scaled sample (510): then (c - a + c - b + 1) / 2 = c - (a + b) / 2
// with both divisions truncating.
constexpr int kComplement = 511;
constexpr int kMaxStored = 254;  // 255 is never written
static_assert(kWidth % (2 * kGroup) == kGroup / 2, "the last group is written as below");

// Sixteen bytes at each address, the first in the low lane.
[[gnu::always_inline]] inline __m256i LoadLanes(const std::uint8_t* low, const std::uint8_t* high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// Sixteen raw lines, stride apart, become 16 x chunks samples of sixteen words each: word r of
// sample s holds sample s of line r in its high byte. Lines r and r + 8 share a register, one in
// each lane, so the in-lane unpacks transpose both halves at once. kStride, where not 0, is the
// stride known in advance, so that every load has a constant offset and needs no register.
template <std::size_t kStride>
void TransposeLinesOf(const std::uint8_t* src, std::size_t runtimeStride, std::uint32_t chunks,
                      __m256i* dst) {
  const std::size_t stride = kStride != 0 ? kStride : runtimeStride;
  // (Loads and stores by lambdas that capture nothing: locals captured by reference would get the
  // address sanitizer's scope checks and this function an unwinding cleanup, and so a reference to
  // the C++ runtime's personality routine, which the symbol test refuses.)
  for (std::uint32_t c = 0; c < chunks; ++c, src += 16, dst += 16) {
    const auto load = [](const std::uint8_t* line, std::size_t step, std::size_t r) {
      return LoadLanes(line + r * step, line + (r + kHalf) * step);
    };
    const __m256i r0 = load(src, stride, 0);
    const __m256i r1 = load(src, stride, 1);
    const __m256i r2 = load(src, stride, 2);
    const __m256i r3 = load(src, stride, 3);
    const __m256i p01l = _mm256_unpacklo_epi8(r0, r1);
    const __m256i p01h = _mm256_unpackhi_epi8(r0, r1);
    const __m256i p23l = _mm256_unpacklo_epi8(r2, r3);
    const __m256i p23h = _mm256_unpackhi_epi8(r2, r3);
    const __m256i q0 = _mm256_unpacklo_epi16(p01l, p23l);  // samples 0 to 3, rows 0 to 3
    const __m256i q1 = _mm256_unpackhi_epi16(p01l, p23l);
    const __m256i q2 = _mm256_unpacklo_epi16(p01h, p23h);
    const __m256i q3 = _mm256_unpackhi_epi16(p01h, p23h);
    const __m256i r4 = load(src, stride, 4);
    const __m256i r5 = load(src, stride, 5);
    const __m256i r6 = load(src, stride, 6);
    const __m256i r7 = load(src, stride, 7);
    const __m256i p45l = _mm256_unpacklo_epi8(r4, r5);
    const __m256i p45h = _mm256_unpackhi_epi8(r4, r5);
    const __m256i p67l = _mm256_unpacklo_epi8(r6, r7);
    const __m256i p67h = _mm256_unpackhi_epi8(r6, r7);
    const __m256i q4 = _mm256_unpacklo_epi16(p45l, p67l);  // samples 0 to 3, rows 4 to 7
    const __m256i q5 = _mm256_unpackhi_epi16(p45l, p67l);
    const __m256i q6 = _mm256_unpacklo_epi16(p45h, p67h);
    const __m256i q7 = _mm256_unpackhi_epi16(p45h, p67h);
    // Each pair of samples, rows 0 to 7 in bytes 0 to 7 of a lane and rows 8 to 15 in the other
    // lane, spreads into one word per row.
    const auto spread = [](__m256i* to, __m256i pair) {
      _mm256_store_si256(to, _mm256_unpacklo_epi8(_mm256_setzero_si256(), pair));
      _mm256_store_si256(to + 1, _mm256_unpackhi_epi8(_mm256_setzero_si256(), pair));
    };
    spread(dst + 0, _mm256_unpacklo_epi32(q0, q4));
    spread(dst + 2, _mm256_unpackhi_epi32(q0, q4));
    spread(dst + 4, _mm256_unpacklo_epi32(q1, q5));
    spread(dst + 6, _mm256_unpackhi_epi32(q1, q5));
    spread(dst + 8, _mm256_unpacklo_epi32(q2, q6));
    spread(dst + 10, _mm256_unpackhi_epi32(q2, q6));
    spread(dst + 12, _mm256_unpacklo_epi32(q3, q7));
    spread(dst + 14, _mm256_unpackhi_epi32(q3, q7));
  }
}

// The sensor's lines are 402 bytes long; other geometries take the general loop.
void TransposeLines(const std::uint8_t* src, std::size_t stride, std::uint32_t chunks,
                    __m256i* dst) {
  if (stride == 402) {
    TransposeLinesOf<402>(src, stride, chunks, dst);
  } else {
    TransposeLinesOf<0>(src, stride, chunks, dst);
  }
}

// b where bit 7 of a byte of mask is set, else a. Written out because the compiler turns the
// intrinsic into a comparison with 0 followed by the blend, one more instruction for each.
[[gnu::always_inline]] inline __m256i Blend(__m256i a, __m256i b, __m256i mask) {
  __m256i blended;
  asm("vpblendvb %3, %2, %1, %0" : "=x"(blended) : "x"(a), "xm"(b), "x"(mask));
  return blended;
}

struct Constants {
  __m256i weightSum;  // 32,000: the two weights of a row together
  __m256i magic;      // divides by 125 after the shift by 16, with the shift by 6 below
  __m256i mask;       // 0xFF to invert, else 0
  __m256i fraction;   // the factor's multiplier m
  __m256i complement;
  __m256i floor;  // the complement of the largest stored value
  __m256i limit;  // the largest stored value
};

// Sample i of the sixteen rows interpolated, before inversion and the factor. Each quotient
// (g x a) / 1000 is ((32 g x 256 a) >> 16) / 125, the division by 125 a multiply by 33,555 and a
// shift by 22, exact for every dividend below 31,876, as in the SSE2 kernel.
[[gnu::always_inline]] inline __m256i Interpolated(const __m256i* samples,
                                                   const std::uint16_t* lower,
                                                   const BlockStep* steps, std::uint32_t i,
                                                   const Constants& k) {
  const __m256i* s = samples + lower[i];
  const __m256i first = _mm256_load_si256(s);
  const __m256i second = _mm256_load_si256(s + 1);
  const __m256i third = _mm256_load_si256(s + 2);
  const __m256i step = _mm256_load_si256(reinterpret_cast<const __m256i*>(steps + i));
  // The sign of a row's weight (bit 7 of its high byte) picks k + 1 and k + 2 over k and k + 1;
  // the low bytes of the samples are 0 whichever is picked.
  const __m256i a = Blend(first, second, step);
  const __m256i b = Blend(second, third, step);
  const __m256i weightA = _mm256_abs_epi16(step);
  const __m256i weightB = _mm256_sub_epi16(k.weightSum, weightA);
  const __m256i qa =
      _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_mulhi_epu16(weightA, a), k.magic), 6);
  const __m256i qb =
      _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_mulhi_epu16(weightB, b), k.magic), 6);
  return _mm256_add_epi16(qa, qb);
}

// The product of the inverted sample i and the factor: x * whole + ((x * m) >> 16), where whole
// is 1, or 2 for the factor 2.0 (kDouble), whose m is 0. For the averaging, 511 minus it: 511 - x
// is x ^ 511 for x below 512.
template <bool kDouble>
[[gnu::always_inline]] inline __m256i Product(__m256i x, const Constants& k) {
  return _mm256_add_epi16(x, kDouble ? x : _mm256_mulhi_epu16(x, k.fraction));
}

template <bool kDouble>
[[gnu::always_inline]] inline __m256i Complement(const __m256i* samples, const std::uint16_t* lower,
                                                 const BlockStep* steps, std::uint32_t i,
                                                 const Constants& k) {
  const __m256i x = _mm256_xor_si256(Interpolated(samples, lower, steps, i, k), k.mask);
  return _mm256_sub_epi16(_mm256_xor_si256(x, k.complement),
                          kDouble ? x : _mm256_mulhi_epu16(x, k.fraction));
}

// One finished sample of the sixteen rows. With averaging, prev is the complement of the sample
// before (after its own averaging and limit).
template <bool kAverage, bool kDouble>
[[gnu::always_inline]] inline __m256i Finished(const __m256i* samples, const std::uint16_t* lower,
                                               const BlockStep* steps, std::uint32_t i,
                                               const Constants& k, __m256i& prev) {
  if (kAverage) {
    const __m256i mean = _mm256_avg_epu16(prev, Complement<kDouble>(samples, lower, steps, i, k));
    prev = _mm256_max_epi16(mean, k.floor);
    return _mm256_sub_epi16(k.complement, prev);
  }
  const __m256i x = _mm256_xor_si256(Interpolated(samples, lower, steps, i, k), k.mask);
  return _mm256_min_epi16(Product<kDouble>(x, k), k.limit);
}

// Four finished samples of sixteen rows, packed to bytes: samples 2 and 0 in one register, 3 and
// 1 in the other (each lane keeping its own rows).
struct Packed {
  __m256i even;
  __m256i odd;
};

template <bool kAverage, bool kDouble>
[[gnu::always_inline]] inline Packed FourSamples(const __m256i* samples, const std::uint16_t* lower,
                                                 const BlockStep* steps, std::uint32_t& i,
                                                 const Constants& k, __m256i& prev) {
  const __m256i s0 = Finished<kAverage, kDouble>(samples, lower, steps, i, k, prev);
  const __m256i s1 = Finished<kAverage, kDouble>(samples, lower, steps, i + 1, k, prev);
  const __m256i s2 = Finished<kAverage, kDouble>(samples, lower, steps, i + 2, k, prev);
  const __m256i s3 = Finished<kAverage, kDouble>(samples, lower, steps, i + 3, k, prev);
  i += 4;
  return {_mm256_packus_epi16(s2, s0), _mm256_packus_epi16(s3, s1)};
}

// Eight finished samples of sixteen rows (the first four in low, the last four in high) as
// bytes of each row: register r holds rows 2r and 2r + 1 in its low lane and rows 2r + 8 and
// 2r + 9 in its high one, eight bytes each. Sample i lands in column W - 1 - i, so each row's
// bytes run from the last sample to the first.
struct RowPairs {
  __m256i rows[4];
};

[[gnu::always_inline]] inline RowPairs Transposed(const Packed& low, const Packed& high) {
  const __m256i w76 = _mm256_unpacklo_epi8(high.odd, high.even);
  const __m256i w54 = _mm256_unpackhi_epi8(high.odd, high.even);
  const __m256i w32 = _mm256_unpacklo_epi8(low.odd, low.even);
  const __m256i w10 = _mm256_unpackhi_epi8(low.odd, low.even);
  const __m256i highLo = _mm256_unpacklo_epi16(w76, w54);
  const __m256i highHi = _mm256_unpackhi_epi16(w76, w54);
  const __m256i lowLo = _mm256_unpacklo_epi16(w32, w10);
  const __m256i lowHi = _mm256_unpackhi_epi16(w32, w10);
  return {{_mm256_unpacklo_epi32(highLo, lowLo), _mm256_unpackhi_epi32(highLo, lowLo),
           _mm256_unpacklo_epi32(highHi, lowHi), _mm256_unpackhi_epi32(highHi, lowHi)}};
}

// Output rows are 260 bytes apart: the bytes of a row have no alignment to rely on (see the
// SSE2 kernel for the movhps builtin).
template <std::ptrdiff_t rowStep>
[[gnu::always_inline]] inline void StoreEight(const RowPairs& p, std::uint8_t* row0) {
  std::uint8_t* row8 = row0 + 8 * rowStep;
#pragma GCC unroll 4
  for (std::ptrdiff_t r = 0; r < 4; ++r) {
    const __m128i low = _mm256_castsi256_si128(p.rows[r]);
    const __m128i high = _mm256_extracti128_si256(p.rows[r], 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row0 + 2 * r * rowStep), low);
    _mm_storeh_pi(reinterpret_cast<__m64*>(row0 + (2 * r + 1) * rowStep), _mm_castsi128_ps(low));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row8 + 2 * r * rowStep), high);
    _mm_storeh_pi(reinterpret_cast<__m64*>(row8 + (2 * r + 1) * rowStep), _mm_castsi128_ps(high));
  }
}

// Sixteen samples, sixteen bytes of each row: the later eight first.
template <std::ptrdiff_t rowStep>
[[gnu::always_inline]] inline void StoreSixteen(const RowPairs& early, const RowPairs& late,
                                                std::uint8_t* row0) {
  std::uint8_t* row8 = row0 + 8 * rowStep;
#pragma GCC unroll 4
  for (std::ptrdiff_t r = 0; r < 4; ++r) {
    const __m256i even = _mm256_unpacklo_epi64(late.rows[r], early.rows[r]);
    const __m256i odd = _mm256_unpackhi_epi64(late.rows[r], early.rows[r]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row0 + 2 * r * rowStep),
                     _mm256_castsi256_si128(even));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row0 + (2 * r + 1) * rowStep),
                     _mm256_castsi256_si128(odd));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row8 + 2 * r * rowStep),
                     _mm256_extracti128_si256(even, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row8 + (2 * r + 1) * rowStep),
                     _mm256_extracti128_si256(odd, 1));
  }
}

template <bool kAverage, bool kDouble, bool kFlip>
void Convert(const BlockJob& job) {
  static_assert(sizeof(BlockStep) == sizeof(__m256i));
  const Constants constants = {_mm256_set1_epi16(32000),
                               _mm256_set1_epi16(static_cast<short>(33555)),
                               _mm256_set1_epi16(static_cast<short>(job.mask)),
                               _mm256_set1_epi16(static_cast<short>(job.scaleFraction)),
                               _mm256_set1_epi16(kComplement),
                               _mm256_set1_epi16(kComplement - kMaxStored),
                               _mm256_set1_epi16(kMaxStored)};
  const std::uint32_t blocks = (job.lines + kBlockRows - 1) / kBlockRows;
  constexpr std::ptrdiff_t rowStep = kFlip ? -std::ptrdiff_t{kWidth} : std::ptrdiff_t{kWidth};
  // Read and written with aligned accesses. The compiler aligns this frame itself: for 32-bit
  // Windows it assumes only 4-byte stack alignment on entry and realigns where a local needs more.
  __m256i samples[kMaxTransposed];
  for (std::uint32_t b = 0; b < blocks; ++b) {
    // The last block overlaps the one before it rather than running short: rows converted twice
    // come out the same.
    const std::uint32_t first =
        b * kBlockRows < job.lines - kBlockRows ? b * kBlockRows : job.lines - kBlockRows;
    const BlockSpan span = job.spans[b];
    TransposeLines(job.raw + std::size_t{first} * job.lineLength + span.first, job.lineLength,
                   span.chunks, samples);
    const std::uint16_t* lower = job.lower + std::size_t{b} * kWidth;
    const BlockStep* steps = job.steps + std::size_t{b} * kWidth;
    std::uint8_t* row0 = job.out + std::size_t{kFlip ? kHeight - 1 - first : first} * kWidth;
    // Averaging sample 0 with itself leaves it as it is, so no pass needs a first-sample case.
    __m256i prev = kAverage ? Complement<kDouble>(samples, lower, steps, 0, constants)
                            : _mm256_setzero_si256();
    std::uint32_t i = 0;
    Packed last{};
    while (i + 2 * kGroup <= kWidth) {
      const Packed p0 = FourSamples<kAverage, kDouble>(samples, lower, steps, i, constants, prev);
      const Packed p1 = FourSamples<kAverage, kDouble>(samples, lower, steps, i, constants, prev);
      const RowPairs early = Transposed(p0, p1);
      const Packed p2 = FourSamples<kAverage, kDouble>(samples, lower, steps, i, constants, prev);
      last = FourSamples<kAverage, kDouble>(samples, lower, steps, i, constants, prev);
      StoreSixteen<rowStep>(early, Transposed(p2, last), row0 + (kWidth - i));
    }
    // The last four samples go out with the four before them, which are written twice.
    const Packed tail = FourSamples<kAverage, kDouble>(samples, lower, steps, i, constants, prev);
    StoreEight<rowStep>(Transposed(last, tail), row0);
  }
}

}  // namespace

void ConvertBlocks(const BlockJob& job) {
  const bool twice = job.scaleWhole == 2;  // else 1: the factor lies in 1.0 to 2.0
  if (job.flip) {
    if (job.averaging) {
      twice ? Convert<true, true, true>(job) : Convert<true, false, true>(job);
    } else {
      twice ? Convert<false, true, true>(job) : Convert<false, false, true>(job);
    }
  } else {
    if (job.averaging) {
      twice ? Convert<true, true, false>(job) : Convert<true, false, false>(job);
    } else {
      twice ? Convert<false, true, false>(job) : Convert<false, false, false>(job);
    }
  }
}

}  // namespace fpsensor::imaging::avx2
