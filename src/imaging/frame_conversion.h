// The frame conversion kernel: a raw sensor frame becomes the 260 x 300 output image. Pure work
// on buffers and numbers; the sensor object reads the frame and hands it here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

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
  explicit FrameConverter(const RawGeometry& geometry = RawGeometry{});
  // Any finite factor of 0 or more converts exactly; the sensor uses 1.0 to 2.0. Starts at 1.0.
  void SetContrastFactor(float factor);
  float ContrastFactor() const { return factor_; }

  // Converts raw (geometry.size bytes) into out (kOutWidth x kOutHeight bytes), corners filled.
  // Returns the number of raw lines converted. With a nonsensical geometry, whose positions would
  // overflow or reach past the buffer, conversion stops before the first such line.
  std::uint32_t Convert(const std::uint8_t* raw, std::uint8_t* out,
                        const ConversionOptions& options) const;

 private:
  // Eight output rows go through the vector kernel together; the line averaging runs along a
  // row, so neighbouring rows are independent.
  static constexpr std::uint32_t kBlockRows = 8;

  void BuildBlockTables();
  template <bool kAverage>
  void ConvertScalar(const std::uint8_t* raw, std::uint8_t* out, std::uint32_t mask,
                     bool flip) const;
  template <bool kAverage>
  void ConvertBlocks(const std::uint8_t* raw, std::uint8_t* out, std::uint32_t mask,
                     bool flip) const;

  RawGeometry geometry_;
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
  bool vectorScale_ = false;

  // The vector kernel's tables, empty when the geometry does not suit it. A block's eight raw
  // lines are transposed once into a sample-major scratch copy covering samples
  // first .. first + 16 x chunks - 1; at each sample index every row reads sample k or k + 1 of
  // it (the positions of eight neighbouring lines lie within one sample of each other).
  struct BlockSpan {
    std::uint16_t first = 0;
    std::uint16_t chunks = 0;
  };
  struct alignas(16) BlockStep {
    std::uint8_t upper[16];    // 0xFF where a row reads k + 1 (twice: for a and for b)
    std::uint16_t weightA[8];  // 32 x (1000 - fraction) of each row
    std::uint16_t weightB[8];  // 32 x the fraction
  };
  static constexpr std::uint32_t kMaxTransposed = 528;  // samples in the scratch copy
  std::vector<BlockSpan> blockSpans_;
  std::vector<std::uint16_t> blockLower_;  // k - first, per block and sample index
  std::vector<BlockStep> blockSteps_;
};

// Replaces the four corner pixels of a finished image from their neighbours.
void FillCorners(std::uint8_t* image, std::int32_t width, std::int32_t height);

}  // namespace fpsensor::imaging
