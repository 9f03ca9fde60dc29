// Frames: what a frame-begin renders into the device's frame buffer, and the pipe reads that
// serve it in chunks.
#include <cstring>

#include "sim/sim_model.h"
#include "sim/sim_model_impl.h"

namespace fpsensor::sim {
namespace {

// The built-in frame content: a hash of the sample position and the frame number, so every
// sample is known, no two frames are alike and a misplaced chunk shows.
void RenderTestPattern(std::uint8_t* frame, std::uint32_t frameNumber) {
  for (std::size_t i = 0; i < kRawFrameSize; ++i) {
    std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u ^ frameNumber * 0x9E3779B9u;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    frame[i] = static_cast<std::uint8_t>(x >> 24);
  }
}

}  // namespace

std::uint32_t SimModel::Impl::ReadPipe(int index, const void* input, std::uint32_t inputSize,
                                       std::uint8_t* output, std::uint32_t outputSize,
                                       TrafficEntry& entry) {
  static const std::uint8_t kPipeZero[kPipeInputSize] = {};
  if (input == nullptr || inputSize != kPipeInputSize ||
      std::memcmp(input, kPipeZero, kPipeInputSize) != 0 || output == nullptr || outputSize == 0 ||
      outputSize > kMaxPipeRead) {
    return kErrorInvalidParameter;
  }
  if (Refused(index, SimKind::kReadPipe, 0)) {
    return kErrorGenFailure;
  }
  Device& d = devices[index];
  if (!d.frameOpen || outputSize > kRawFrameSize - d.cursor) {
    return kErrorGenFailure;
  }
  std::memcpy(output, d.frame + d.cursor, outputSize);
  d.cursor += outputSize;
  std::memcpy(entry.data, output, outputSize < sizeof entry.data ? outputSize : sizeof entry.data);
  return 0;
}

void SimModel::Impl::BeginFrame(int index) {
  Device& d = devices[index];
  ++d.state.framesBegun;
  if (d.source != nullptr) {
    d.source->Render(d.frame, kRawFrameSize, d.state);
  } else {
    RenderTestPattern(d.frame, d.state.framesBegun);
  }
  WriteTagIntoFrame(d.frame, d.state.tag);
  for (const Corruption& c : corruptions) {
    if (c.used && c.device == index) {
      d.frame[c.offset] ^= c.mask;
    }
  }
  d.frameOpen = true;
  d.cursor = 0;
}

}  // namespace fpsensor::sim
