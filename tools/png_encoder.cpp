// The one translation unit that holds the PNG writer's implementation, on both platforms. Its
// code is not ours, so our warnings are relaxed here alone.
#include "tools/png_encoder.h"

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wconversion"
#endif
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace fpsensor::tool {
namespace {

extern "C" void AppendBytes(void* context, void* data, int size) {
  auto& out = *static_cast<std::vector<std::uint8_t>*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

}  // namespace

std::vector<std::uint8_t> EncodePng(const std::uint8_t* pixels, int width, int height) {
  std::vector<std::uint8_t> out;
  if (width <= 0 || height <= 0 || pixels == nullptr) {
    return out;
  }
  if (stbi_write_png_to_func(AppendBytes, &out, width, height, 1, pixels, width) == 0) {
    out.clear();
  }
  return out;
}

}  // namespace fpsensor::tool
