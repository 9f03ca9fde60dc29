#include "usb/frame_tag.h"

#include <atomic>

namespace fpsensor {
namespace {

// splitmix64: a bijection of the counter, so tags differ for as long as the counter does.
std::uint64_t Mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Channels of one process start far apart on the same sequence.
std::atomic<std::uint64_t> g_next_stream{1};

}  // namespace

FrameTagGenerator::FrameTagGenerator()
    : state_(g_next_stream.fetch_add(1, std::memory_order_relaxed) << 32) {}

void FrameTagGenerator::Next(std::uint8_t (&tag)[kFrameTagSize]) {
  std::uint64_t value = Mix(++state_);
  for (auto& byte : tag) {
    byte = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

}  // namespace fpsensor
