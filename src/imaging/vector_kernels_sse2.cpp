// The SSE2 kernels. Built with SSE2 enabled in the 32-bit build, so: no include beyond the
// intrinsics and the kernels' own headers, no std:: function or template, nothing inline with
// external linkage (see vector_kernels.h). A build test checks that this file defines no symbol but
// its entry points.
#include <emmintrin.h>

#include "imaging/vector_kernels.h"

namespace fpsensor::imaging::sse2 {
namespace {

// Eight lanes, one per row of the block.
constexpr int kLanes = 8;
constexpr std::uint32_t kMaxStored = 254;  // 255 is never written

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
  __m128i weightSum;  // 32,000: the two weights of a row together
  __m128i mask;
  __m128i scaleHigh;
  __m128i scaleLow;
};

// One sample index of eight rows up to the contrast product, before averaging and the limit.
// samples points at sample k of the transposed lines, s at the step's weights, upper at its eight
// upper-sample bytes. Each quotient
// (g x a) / 1000 is taken as ((32 g x 256 a) >> 16) / 125, the division by 125 as a multiply by
// 33,555 and a shift by 22, exact for every dividend below 31,876.
[[gnu::always_inline]] inline __m128i Sample(const std::uint8_t* samples, const __m128i* s,
                                             const std::uint8_t* upper, const VectorConstants& k) {
  // The scratch copy is read at any sample, eight bytes apart: unaligned loads.
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples));  // k, k + 1
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + 8));
  // Bytes 0 to 7 become a, bytes 8 to 15 b, each row taking k or k + 1 as its own position says.
  const __m128i rows = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(upper));
  const __m128i select = _mm_unpacklo_epi64(rows, rows);
  const __m128i pairs = _mm_xor_si128(low, _mm_and_si128(_mm_xor_si128(low, high), select));
  // The tables stay small enough to stay in the cache: one weight per row, the other derived.
  const __m128i weightA = _mm_load_si128(s);
  const __m128i weightB = _mm_sub_epi16(k.weightSum, weightA);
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
                                           const std::uint8_t* upper, const VectorConstants& k,
                                           __m128i limit, std::uint32_t i, __m128i& prev) {
  __m128i w =
      Sample(transposed + 8 * std::size_t{lower[i]}, steps + i, upper + 8 * std::size_t{i}, k);
  if (kAverage) {
    w = _mm_srli_epi16(_mm_add_epi16(prev, w), 1);
  }
  prev = _mm_min_epi16(w, limit);
  return prev;
}

// Output rows are 260 bytes apart, so eight bytes of a row have no alignment to rely on: both
// halves go out with stores that take any address (movq and movhps; the latter through its
// builtin, where the double store of _mm_storeh_pd would be a misaligned access in C++ terms).
inline void StoreTwoRows(std::uint8_t* row, std::ptrdiff_t rowStep, __m128i two) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(row), two);
  _mm_storeh_pi(reinterpret_cast<__m64*>(row + rowStep), _mm_castsi128_ps(two));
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

template <bool kAverage>
void Convert(const BlockJob& job) {
  static_assert(kBlockRows == kLanes);
  static_assert(sizeof(BlockStep) == sizeof(__m128i));
  const VectorConstants constants = {_mm_set1_epi16(32000),
                                     _mm_set1_epi16(static_cast<short>(job.mask)),
                                     _mm_set1_epi16(static_cast<short>(job.scaleHigh)),
                                     _mm_set1_epi16(static_cast<short>(job.scaleLow))};
  const __m128i limit = _mm_set1_epi16(static_cast<short>(kMaxStored));
  const std::uint32_t blocks = (job.lines + kBlockRows - 1) / kBlockRows;
  const std::ptrdiff_t rowStep = job.flip ? -std::ptrdiff_t{kWidth} : std::ptrdiff_t{kWidth};
  // Written with aligned stores. The compiler aligns this frame itself: for 32-bit Windows it
  // assumes only 4-byte stack alignment on entry and realigns where a local needs more.
  alignas(16) std::uint8_t transposed[kMaxTransposed * kBlockRows];
  for (std::uint32_t b = 0; b < blocks; ++b) {
    // The last block overlaps the one before it rather than running short: rows converted twice
    // come out the same.
    const std::uint32_t first =
        b * kBlockRows < job.lines - kBlockRows ? b * kBlockRows : job.lines - kBlockRows;
    const BlockSpan span = job.spans[b];
    TransposeLines(job.raw + std::size_t{first} * job.lineLength + span.first, job.lineLength,
                   span.chunks, transposed);
    const std::uint16_t* lower = job.lower + std::size_t{b} * kWidth;
    const auto* steps = reinterpret_cast<const __m128i*>(job.steps + std::size_t{b} * kWidth);
    const std::uint8_t* upper = job.upper + std::size_t{b} * kWidth * kBlockRows;
    std::uint8_t* row0 = job.out + std::size_t{job.flip ? kHeight - 1 - first : first} * kWidth;
    // Averaging sample 0 with itself leaves it as it is, so no pass needs a first-sample case.
    __m128i prev = Sample(transposed + 8 * std::size_t{lower[0]}, steps, upper, constants);
    std::uint32_t i = 0;
    while (i + kLanes <= kWidth) {
      const __m128i s0 =
          Step<kAverage>(transposed, lower, steps, upper, constants, limit, i++, prev);
      const __m128i s1 =
          Step<kAverage>(transposed, lower, steps, upper, constants, limit, i++, prev);
      const __m128i s2 =
          Step<kAverage>(transposed, lower, steps, upper, constants, limit, i++, prev);
      const __m128i s3 =
          Step<kAverage>(transposed, lower, steps, upper, constants, limit, i++, prev);
      const __m128i s4 =
          Step<kAverage>(transposed, lower, steps, upper, constants, limit, i++, prev);
      const __m128i s5 =
          Step<kAverage>(transposed, lower, steps, upper, constants, limit, i++, prev);
      const __m128i s6 =
          Step<kAverage>(transposed, lower, steps, upper, constants, limit, i++, prev);
      const __m128i s7 =
          Step<kAverage>(transposed, lower, steps, upper, constants, limit, i++, prev);
      StoreGroup(s0, s1, s2, s3, s4, s5, s6, s7, row0 + (kWidth - i), rowStep);
    }
    // The last few samples (four, for 260 columns) go out one byte at a time.
    while (i < kWidth) {
      alignas(16) std::uint16_t lanes[kLanes];
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes),
                      Step<kAverage>(transposed, lower, steps, upper, constants, limit, i++, prev));
      for (std::uint32_t r = 0; r < kBlockRows; ++r) {
        row0[r * rowStep + static_cast<std::ptrdiff_t>(kWidth - i)] =
            static_cast<std::uint8_t>(lanes[r]);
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

Sums SumRows(const std::uint8_t* first, std::ptrdiff_t stride, std::int32_t rows,
             std::int32_t columns) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero;      // two 64-bit lanes
  __m128i squares = zero;  // two 64-bit lanes
  const __m128i lowBytes = _mm_set1_epi16(0x00FF);
  const std::int32_t vectorColumns = columns & ~15;
  for (std::int32_t r = 0; r < rows; ++r) {
    const std::uint8_t* p = first + r * stride;
    // Squares gather in four 32-bit lanes over pieces of at most 65,536 pixels (each lane then
    // holds at most 16,384 x 255^2), then move into the 64-bit lanes.
    for (std::int32_t x = 0; x < vectorColumns;) {
      const std::int32_t end = vectorColumns - x > 65536 ? x + 65536 : vectorColumns;
      __m128i pieceSquares = zero;
      for (; x < end; x += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
        sum = _mm_add_epi64(sum, _mm_sad_epu8(v, zero));
        // Even and odd bytes as 16-bit lanes; a mask and a shift keep the shuffle unit free
        // for the sum of absolute differences.
        const __m128i even = _mm_and_si128(v, lowBytes);
        const __m128i odd = _mm_srli_epi16(v, 8);
        pieceSquares = _mm_add_epi32(
            pieceSquares, _mm_add_epi32(_mm_madd_epi16(even, even), _mm_madd_epi16(odd, odd)));
      }
      squares = _mm_add_epi64(squares, _mm_add_epi64(_mm_unpacklo_epi32(pieceSquares, zero),
                                                     _mm_unpackhi_epi32(pieceSquares, zero)));
    }
    // The last columns % 16 pixels one at a time: at most 15 x 255^2 per row.
    std::uint32_t tail = 0;
    std::uint32_t tailSquares = 0;
    for (std::int32_t x = vectorColumns; x < columns; ++x) {
      const std::uint32_t v = p[x];
      tail += v;
      tailSquares += v * v;
    }
    sum = _mm_add_epi64(sum, _mm_cvtsi32_si128(static_cast<int>(tail)));
    squares = _mm_add_epi64(squares, _mm_cvtsi32_si128(static_cast<int>(tailSquares)));
  }
  // Stored unaligned: the stack of the 32-bit build is not assumed to be 16-byte aligned.
  std::uint64_t sums[2];
  std::uint64_t squareSums[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sums), sum);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(squareSums), squares);
  return {sums[0] + sums[1], squareSums[0] + squareSums[1]};
}

namespace {

constexpr std::uint8_t kSharp = 10;  // a difference counts when it is above this

inline std::int32_t SharpScalar(std::uint8_t p, std::uint8_t q) {
  const std::int32_t d = std::int32_t{p} - std::int32_t{q};
  return (d > kSharp || d < -kSharp) ? 1 : 0;
}

// 0xFF in each byte lane where a and b differ by more than 10.
inline __m128i SharpLanes(__m128i a, __m128i b, __m128i sharp) {
  const __m128i difference = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
  const __m128i calm = _mm_cmpeq_epi8(_mm_subs_epu8(difference, sharp), _mm_setzero_si128());
  return _mm_xor_si128(calm, _mm_set1_epi8(-1));
}

// The byte lanes of counts (each at most 255) summed.
inline std::int32_t SumLanes(__m128i counts) {
  const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
  return _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
}

}  // namespace

std::int32_t CountSharpSteps(const std::uint8_t* image, std::int32_t width, std::int32_t height) {
  const __m128i sharp = _mm_set1_epi8(static_cast<char>(kSharp));
  const std::int32_t stride = width / 28;
  const auto at = [&](std::int32_t r, std::int32_t x) {
    return image + static_cast<std::ptrdiff_t>(r) * width + x;
  };
  std::int32_t n = 0;
  if (height > 2 && stride > 0) {
    // Sixteen columns at a time, the tested ones selected by a mask, down all the row pairs.
    const std::int32_t rows = (height - 1) / 2;
    std::int32_t x = 0;
    std::int32_t remainder = 0;  // x % stride, kept without a division
    for (; x + 16 <= width; x += 16) {
      std::uint8_t tested[16];
      for (int i = 0; i < 16; ++i) {
        tested[i] = remainder == 0 ? 0xFF : 0;
        remainder = remainder + 1 == stride ? 0 : remainder + 1;
      }
      const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tested));
      for (std::int32_t m = 0; m < rows;) {
        // Byte counters take at most 255 row pairs before they are summed.
        const std::int32_t end = rows - m > 255 ? m + 255 : rows;
        __m128i counts = _mm_setzero_si128();
        for (; m < end; ++m) {
          const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at(2 * m + 2, x)));
          const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at(2 * m, x)));
          counts = _mm_sub_epi8(counts, _mm_and_si128(SharpLanes(a, b, sharp), mask));
        }
        n += SumLanes(counts);
      }
    }
    // The tested columns of the last width % 16.
    for (x += remainder == 0 ? 0 : stride - remainder; x < width; x += stride) {
      for (std::int32_t m = 0; m < rows; ++m) {
        n += SharpScalar(*at(2 * m + 2, x), *at(2 * m, x));
      }
    }
  }
  if (height > 0) {
    const std::int32_t rows = (height + 7) / 8;
    // The even byte lanes hold the tested columns.
    const __m128i even = _mm_set1_epi16(0x00FF);
    for (std::int32_t m = 0; m < rows; ++m) {
      const std::int32_t r = 8 * m;
      std::int32_t x = 2;
      while (x + 16 <= width) {
        const std::int32_t end = width - x >= 16 * 255 ? x + 16 * 255 : width;
        __m128i counts = _mm_setzero_si128();
        for (; x + 16 <= end; x += 16) {
          const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at(r, x)));
          const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at(r, x - 2)));
          counts = _mm_sub_epi8(counts, _mm_and_si128(SharpLanes(a, b, sharp), even));
        }
        n += SumLanes(counts);
      }
      for (; x < width; x += 2) {
        n += SharpScalar(*at(r, x), *at(r, x - 2));
      }
    }
  }
  return n;
}

}  // namespace fpsensor::imaging::sse2
