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

// The bound no conversion can beat: the raw frame read once, the image written once. Three ways
// of moving the same bytes, since no one of them is the fastest everywhere (the 32-bit Windows C
// library's memcpy, for one, takes more than twice as long as the string instructions); the
// fastest is the honest bound.
enum class CopyWay : std::uint8_t { kLibrary, kStringInstructions, kVectorLoop };
inline constexpr CopyWay kCopyWays[] = {CopyWay::kLibrary, CopyWay::kStringInstructions,
                                        CopyWay::kVectorLoop};

inline const char* CopyWayName(CopyWay way) {
  switch (way) {
    case CopyWay::kLibrary:
      return "memcpy + memset";
    case CopyWay::kStringInstructions:
      return "rep movsb + rep stosb";
    case CopyWay::kVectorLoop:
      return "plain loop of 16-byte vectors";
  }
  return "?";
}

inline void CopyWithStringInstructions(const std::uint8_t* raw, std::uint8_t* copy,
                                       std::uint8_t* out) {
  std::size_t n = kRawSize;
  asm volatile("rep movsb" : "+D"(copy), "+S"(raw), "+c"(n) : : "memory");
  n = kImageSize;
  asm volatile("rep stosb" : "+D"(out), "+c"(n) : "a"(0x80) : "memory");
}

// Plain loops over 16-byte vectors, which the compiler turns into whatever the build targets
// (SSE2 moves on x86-64, 32-bit moves on the 32-bit build) rather than a call of the C library.
// (The pointers are spelled out: deduced with auto, they would lose the vectors' 1-byte alignment.)
[[gnu::optimize("no-tree-loop-distribute-patterns")]] inline void CopyWithVectorLoop(
    const std::uint8_t* raw, std::uint8_t* copy, std::uint8_t* out) {
  typedef std::uint8_t Vector __attribute__((vector_size(16), may_alias, aligned(1)));
  static_assert(kRawSize % sizeof(Vector) == 0 && kImageSize % sizeof(Vector) == 0);
  const Vector* from = reinterpret_cast<const Vector*>(raw);
  Vector* to = reinterpret_cast<Vector*>(copy);
  for (std::size_t i = 0; i < kRawSize / sizeof(Vector); ++i) {
    to[i] = from[i];
  }
  Vector fill = {};
  fill += 0x80;
  Vector* image = reinterpret_cast<Vector*>(out);
  for (std::size_t i = 0; i < kImageSize / sizeof(Vector); ++i) {
    image[i] = fill;
  }
}

inline void CopyBound(CopyWay way, const std::uint8_t* raw, std::uint8_t* copy, std::uint8_t* out) {
  switch (way) {
    case CopyWay::kLibrary:
      std::memcpy(copy, raw, kRawSize);
      std::memset(out, 0x80, kImageSize);
      break;
    case CopyWay::kStringInstructions:
      CopyWithStringInstructions(raw, copy, out);
      break;
    case CopyWay::kVectorLoop:
      CopyWithVectorLoop(raw, copy, out);
      break;
  }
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
