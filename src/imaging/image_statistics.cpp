#include "imaging/image_statistics.h"

#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fpsensor::imaging {
namespace {

constexpr std::int32_t kSharp = 10;  // a difference counts when it is above this

inline std::int32_t Sharp(std::uint8_t p, std::uint8_t q) {
  const std::int32_t d = std::int32_t{p} - std::int32_t{q};
  return (d > kSharp || d < -kSharp) ? 1 : 0;
}

struct Sums {
  std::uint64_t sum = 0;
  std::uint64_t squares = 0;
};

// Sum and sum of squares of count bytes.
Sums SumRun(const std::uint8_t* p, std::int32_t count) {
  Sums s;
  std::int32_t x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero;      // two 64-bit lanes
  __m128i squares = zero;  // four 32-bit lanes: fine for rows below 260,000 pixels
  for (; x + 16 <= count; x += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
    sum = _mm_add_epi64(sum, _mm_sad_epu8(v, zero));
    const __m128i lo = _mm_unpacklo_epi8(v, zero);
    const __m128i hi = _mm_unpackhi_epi8(v, zero);
    squares = _mm_add_epi32(squares, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
  }
  alignas(16) std::uint64_t sumLanes[2];
  alignas(16) std::uint32_t squareLanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(sumLanes), sum);
  _mm_store_si128(reinterpret_cast<__m128i*>(squareLanes), squares);
  s.sum = sumLanes[0] + sumLanes[1];
  s.squares = std::uint64_t{squareLanes[0]} + squareLanes[1] + squareLanes[2] + squareLanes[3];
#endif
  std::uint32_t sum32 = 0;  // the same bound holds here
  std::uint32_t squares32 = 0;
  for (; x < count; ++x) {
    const std::uint32_t v = p[x];
    sum32 += v;
    squares32 += v * v;
  }
  s.sum += sum32;
  s.squares += squares32;
  return s;
}

}  // namespace

std::int32_t ComputeQuality(std::int32_t width, std::int32_t height, const std::uint8_t* image) {
  const std::int32_t stride = width / 28;
  const auto at = [&](std::int32_t r, std::int32_t x) {
    return image[static_cast<std::ptrdiff_t>(r) * width + x];
  };
  std::int32_t n = 0;
  // A width below 28 would give a stride of 0; such an image has no vertical tests.
  if (height > 2 && stride > 0) {
    const std::int32_t rows = (height - 1) / 2;
    for (std::int32_t m = 0; m < rows; ++m) {
      const std::int32_t r = 2 * m;
      for (std::int32_t x = 0; x < width; x += stride) {
        n += Sharp(at(r + 2, x), at(r, x));
      }
    }
  }
  if (height > 0) {
    const std::int32_t rows = (height + 7) / 8;
    for (std::int32_t m = 0; m < rows; ++m) {
      const std::int32_t r = 8 * m;
      for (std::int32_t x = 2; x < width; x += 2) {
        n += Sharp(at(r, x), at(r, x - 2));
      }
    }
  }
  const std::int32_t q = (n * 100 - 200000) / 3000;
  if (q > 100) {
    return 100;
  }
  return q < 0 ? 0 : q;
}

std::int32_t ComputeDeviation(std::int32_t width, std::int32_t height, const std::uint8_t* image,
                              std::int32_t* meanOut) {
  // The divisor is deliberately not the number of pixels summed.
  const std::int64_t divisor = std::int64_t{width - 2} * (height - 2);
  const std::int32_t columns = width - 4;
  Sums total;
  std::int64_t count = 0;
  if (columns > 0) {
    for (std::int32_t r = 2; r < height - 2; ++r) {
      const Sums s = SumRun(image + static_cast<std::ptrdiff_t>(r) * width + 2, columns);
      total.sum += s.sum;
      total.squares += s.squares;
      count += columns;
    }
  }
  const std::int64_t sum = static_cast<std::int64_t>(total.sum);
  const std::int64_t mean = sum / divisor;
  *meanOut = static_cast<std::int32_t>(mean);
  // The sum of (p - mean)^2 over the region, expanded so one pass over the pixels serves both.
  const std::int64_t squares =
      static_cast<std::int64_t>(total.squares) - 2 * mean * sum + count * mean * mean;
  return static_cast<std::int32_t>(
      std::sqrt(static_cast<double>(squares) / static_cast<double>(divisor)));
}

}  // namespace fpsensor::imaging
