// Measures of a converted gray image: the quality score the timed capture compares with its
// threshold, and the deviation the exposure sweeps look for the peak of. Pure functions.
#pragma once

#include <cstdint>

#include "imaging/vector_kernels.h"

namespace fpsensor::imaging {

// Both measures run on the vector kernel where the CPU has SSE2; tests and benchmarks may name
// the kernel.

// 0 to 100. Needs width >= 28.
std::int32_t ComputeQuality(std::int32_t width, std::int32_t height, const std::uint8_t* image,
                            Kernel kernel = Kernel::kBest);

// The standard deviation of the image without its two-pixel border, truncated; the scaled mean
// goes to *meanOut. Needs width and height >= 3.
std::int32_t ComputeDeviation(std::int32_t width, std::int32_t height, const std::uint8_t* image,
                              std::int32_t* meanOut, Kernel kernel = Kernel::kBest);

}  // namespace fpsensor::imaging
