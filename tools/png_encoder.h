// PNG encoding of an 8-bit gray image, in memory.
#pragma once

#include <cstdint>
#include <vector>

namespace fpsensor::tool {

// The whole PNG file for the image (top row first); empty when encoding failed.
std::vector<std::uint8_t> EncodePng(const std::uint8_t* pixels, int width, int height);

}  // namespace fpsensor::tool
