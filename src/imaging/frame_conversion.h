// The frame conversion kernel: a raw sensor frame becomes the 260 x 300 output image. Pure work
// on buffers and numbers; the sensor object reads the frame and hands it here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/aligned_array.h"
#include "imaging/vector_kernels.h"

namespace fpsensor::imaging {

inline constexpr std::int32_t kOutWidth = 260;
inline constexpr std::int32_t kOutHeight = 300;

struct RawGeometry {
  std::uint32_t size = 121344;     // bytes in the raw buffer
  std::uint32_t lineLength = 402;  // samples per raw line
  std::uint32_t lineCount = 302;   // nominal raw lines
};

struct ConversionOptions {
  bool invert = true;         // XOR each sample with 0xFF before scaling
  bool flip = true;           // raw line j goes to output row H - 1 - j
  bool lineAveraging = true;  // recursive smoothing along each output row
};

// Holds what depends only on the geometry and on the contrast factor, so each conversion does
// only the per-pixel work. Rebuild the contrast part with SetContrastFactor when it changes.
// The tables are built by the constructor; a conversion allocates nothing.
class FrameConverter {
 public:
  // The kernel is chosen here, once: kBest takes the AVX2 kernel where the build and CPU have it,
  // else the SSE2 one where the CPU has SSE2. Tests and benchmarks ask for one explicitly.
  explicit FrameConverter(const RawGeometry& geometry = RawGeometry{},
                          Kernel kernel = Kernel::kBest);
  // Any finite factor of 0 or more converts exactly; the sensor uses 1.0 to 2.0. Starts at 1.0.
  void SetContrastFactor(float factor);
  float ContrastFactor() const { return factor_; }

  // kScalar, kVector or kAvx2: the kernel chosen at construction (kVector where the AVX2 kernel
  // was asked for and the geometry does not suit it).
  Kernel ChosenKernel() const { return kernel_; }
  // Whether Convert runs a vector kernel now: one is chosen, the geometry suits it and the
  // factor lies in 1.0 to 2.0. Otherwise the scalar kernel does the work.
  bool ConvertsWithVectorKernel() const {
    return vectorScale_ && (kernel_ == Kernel::kAvx2 ? !wideSteps_.empty() : !blockSteps_.empty());
  }

  // Converts raw (geometry.size bytes) into out (kOutWidth x kOutHeight bytes), corners filled.
  // Returns the number of raw lines converted. With a nonsensical geometry, whose positions would
  // overflow or reach past the buffer, conversion stops before the first such line.
  std::uint32_t Convert(const std::uint8_t* raw, std::uint8_t* out,
                        const ConversionOptions& options) const;

 private:
  static constexpr std::uint32_t kBlockRows = sse2::kBlockRows;

  void BuildBlockTables();
  bool BuildAvx2Tables();
  // Plans the blocks of `rows` lines that a vector kernel converts together: each block's span
  // and, per sample index, the lowest whole sample k of its rows; visit(at, row, upper, fraction)
  // hears whether each row reads k + 1 rather than k, and its fraction. False where a block's
  // lines lie too far apart or its loads would reach past the buffer.
  template <typename Visit>
  bool PlanBlocks(std::uint32_t rows, std::vector<sse2::BlockSpan>& spans,
                  std::vector<std::uint16_t>& lower, const Visit& visit) const;
  bool FindScaleMultiplier();
  template <bool kAverage>
  void ConvertScalar(const std::uint8_t* raw, std::uint8_t* out, std::uint32_t mask,
                     bool flip) const;

  RawGeometry geometry_;
  Kernel kernel_ = Kernel::kScalar;
  std::uint32_t lines_ = 0;  // raw lines a conversion covers; fixed by the geometry
  std::array<std::uint32_t, kOutHeight> lineStart_{};  // first sample position of each line
  std::array<std::uint32_t, kOutHeight> lineStep_{};   // position increment of each line

  float factor_ = 1.0F;
  // trunc(x * factor) for every inverted sample x, capped at 510: above 508 every result is 254
  // whether averaged or not, so the cap changes nothing.
  std::array<std::uint16_t, 256> scaled_{};
  // factor = (high * 2^16 + low) / 2^23, for the vector kernel; valid when vectorScale_.
  std::uint16_t scaleHigh_ = 0;
  std::uint16_t scaleLow_ = 0;
  // trunc(x * factor) = x * whole + ((x * fraction) >> 16) for x below 256, for the AVX2 kernel.
  std::uint16_t scaleWhole_ = 0;
  std::uint16_t scaleFraction_ = 0;
  bool vectorScale_ = false;

  // The vector kernel's tables (see vector_kernels.h), empty when the scalar kernel is chosen or
  // the geometry does not suit the vector one: spans and lower samples for the chosen kernel's
  // blocks, then the SSE2 kernel's steps and upper rows, or the AVX2 kernel's steps. The steps
  // are read with aligned loads.
  std::vector<sse2::BlockSpan> blockSpans_;
  std::vector<std::uint16_t> blockLower_;
  AlignedArray<sse2::BlockStep, alignof(sse2::BlockStep)> blockSteps_;
  std::vector<std::uint8_t> blockUpper_;
  AlignedArray<avx2::BlockStep, alignof(avx2::BlockStep)> wideSteps_;
};

// Replaces the four corner pixels of a finished image from their neighbours.
void FillCorners(std::uint8_t* image, std::int32_t width, std::int32_t height);

}  // namespace fpsensor::imaging
