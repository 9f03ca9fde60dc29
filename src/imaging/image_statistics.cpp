#include "imaging/image_statistics.h"

#include <cmath>
#include <cstddef>

namespace fpsensor::imaging {
namespace {

constexpr std::int32_t kSharp = 10;  // a difference counts when it is above this

inline std::int32_t Sharp(std::uint8_t p, std::uint8_t q) {
  const std::int32_t d = std::int32_t{p} - std::int32_t{q};
  return (d > kSharp || d < -kSharp) ? 1 : 0;
}

// Sum and sum of squares of rows x columns bytes, row r starting at first + r x stride.
sse2::Sums SumRowsScalar(const std::uint8_t* first, std::ptrdiff_t stride, std::int32_t rows,
                         std::int32_t columns) {
  sse2::Sums s = {0, 0};
  for (std::int32_t r = 0; r < rows; ++r) {
    const std::uint8_t* p = first + r * stride;
    // 32-bit sums, which are cheaper in the 32-bit build, over pieces of at most 65,536 pixels
    // (65,536 x 255^2 is below 2^32).
    for (std::int32_t x = 0; x < columns;) {
      const std::int32_t end = columns - x > 65536 ? x + 65536 : columns;
      std::uint32_t sum = 0;
      std::uint32_t squares = 0;
      for (; x < end; ++x) {
        const std::uint32_t v = p[x];
        sum += v;
        squares += v * v;
      }
      s.sum += sum;
      s.squares += squares;
    }
  }
  return s;
}

// The count of sharp steps, described in vector_kernels.h.
std::int32_t CountSharpStepsScalar(const std::uint8_t* image, std::int32_t width,
                                   std::int32_t height) {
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
  return n;
}

}  // namespace

std::int32_t ComputeQuality(std::int32_t width, std::int32_t height, const std::uint8_t* image,
                            Kernel kernel) {
  const std::int32_t n = ResolveKernel(kernel) != Kernel::kScalar
                             ? sse2::CountSharpSteps(image, width, height)
                             : CountSharpStepsScalar(image, width, height);
  const std::int32_t q = (n * 100 - 200000) / 3000;
  if (q > 100) {
    return 100;
  }
  return q < 0 ? 0 : q;
}

std::int32_t ComputeDeviation(std::int32_t width, std::int32_t height, const std::uint8_t* image,
                              std::int32_t* meanOut, Kernel kernel) {
  // The divisor is deliberately not the number of pixels summed.
  const std::int64_t divisor = std::int64_t{width - 2} * (height - 2);
  const std::int32_t columns = width - 4;
  const std::int32_t rows = height - 4;
  sse2::Sums total = {0, 0};
  std::int64_t count = 0;
  if (columns > 0 && rows > 0) {
    const std::uint8_t* first = image + static_cast<std::ptrdiff_t>(2) * width + 2;
    total = ResolveKernel(kernel) != Kernel::kScalar ? sse2::SumRows(first, width, rows, columns)
                                                     : SumRowsScalar(first, width, rows, columns);
    count = std::int64_t{rows} * columns;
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
