// The imaging benchmark cases, shared by the Google Benchmark program (Linux) and the timing
// harness that runs in both builds: one iteration of each, on the same data.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "imaging/frame_conversion.h"
#include "imaging/image_statistics.h"

namespace fpsensor::bench {

inline constexpr std::size_t kRawSize = 121344;
inline constexpr std::size_t kImageSize = std::size_t{260} * 300;
inline constexpr float kFactor = 1.3F;  // the factor a fresh sensor object starts with

// Keeps the compiler from dropping work whose result is not otherwise used.
inline void Touch(const void* p) {
  asm volatile("" : : "r"(p) : "memory");
}

inline std::vector<std::uint8_t> NoiseFrame() {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> raw(kRawSize);
  for (auto& b : raw) {
    b = static_cast<std::uint8_t>(rng());
  }
  return raw;
}

inline imaging::ConversionOptions Options(bool averaging) {
  imaging::ConversionOptions o;
  o.lineAveraging = averaging;
  return o;
}

// The bound no conversion can beat: the raw frame read once, the image written once.
inline void CopyBound(const std::uint8_t* raw, std::uint8_t* copy, std::uint8_t* out) {
  std::memcpy(copy, raw, kRawSize);
  std::memset(out, 0x80, kImageSize);
  Touch(copy);
  Touch(out);
}

inline imaging::FrameConverter Converter(imaging::Kernel kernel) {
  imaging::FrameConverter converter(imaging::RawGeometry{}, kernel);
  converter.SetContrastFactor(kFactor);
  return converter;
}

// What quality and deviation are measured on: the noise frame converted.
inline std::vector<std::uint8_t> ConvertedImage() {
  const std::vector<std::uint8_t> raw = NoiseFrame();
  std::vector<std::uint8_t> out(kImageSize);
  Converter(imaging::Kernel::kBest).Convert(raw.data(), out.data(), Options(true));
  return out;
}

}  // namespace fpsensor::bench
