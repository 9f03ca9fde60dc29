// The imaging kernels on arbitrary frames: the conversion with any options, contrast and raw
// geometry, then the quality and deviation of the result and of arbitrary images of any size.
// The sanitizers check every access; the measures must stay in their ranges.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imaging/frame_conversion.h"
#include "imaging/image_statistics.h"

using namespace fpsensor::imaging;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16) {
    return 0;
  }
  const std::uint8_t flags = data[0];
  float factor = 0;
  std::memcpy(&factor, data + 1, sizeof factor);
  RawGeometry geometry;
  if ((flags & 8) != 0) {
    // Any geometry: the converter must stop before lines that would reach past the buffer.
    std::uint16_t length = 0;
    std::uint16_t count = 0;
    std::memcpy(&length, data + 5, sizeof length);
    std::memcpy(&count, data + 7, sizeof count);
    geometry.lineLength = length;
    geometry.lineCount = count;
    geometry.size = static_cast<std::uint32_t>(size - 16) * 64;
  }
  // The frame: the input's tail repeated over the whole buffer; an input of the header alone
  // leaves it zero.
  std::vector<std::uint8_t> raw(geometry.size);
  const std::size_t tail = size - 16;
  for (std::size_t i = 0; tail != 0 && i < raw.size(); ++i) {
    raw[i] = data[16 + i % tail];
  }
  FrameConverter converter(geometry);
  if (factor >= 0.0f && factor <= 4.0f) {
    converter.SetContrastFactor(factor);
  }
  ConversionOptions options;
  options.invert = (flags & 1) != 0;
  options.flip = (flags & 2) != 0;
  options.lineAveraging = (flags & 4) != 0;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(kOutWidth) * kOutHeight);
  converter.Convert(raw.data(), out.data(), options);

  const std::int32_t quality = ComputeQuality(kOutWidth, kOutHeight, out.data());
  std::int32_t mean = 0;
  const std::int32_t deviation = ComputeDeviation(kOutWidth, kOutHeight, out.data(), &mean);
  if (quality < 0 || quality > 100 || deviation < 0 || deviation > 255) {
    std::abort();
  }

  // The measures on an image of a size the input picks, within their stated minimums.
  const std::int32_t width = 28 + data[9] % 300;
  const std::int32_t height = 3 + data[10] % 300;
  std::vector<std::uint8_t> image(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < image.size(); ++i) {
    image[i] = data[11 + i % (size - 11)];
  }
  const std::int32_t q = ComputeQuality(width, height, image.data());
  const std::int32_t d = ComputeDeviation(width, height, image.data(), &mean);
  if (q < 0 || q > 100 || d < 0 || d > 255) {
    std::abort();
  }
  return 0;
}
