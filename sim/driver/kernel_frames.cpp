/*
 * Keeps heap copies of raw frames in slots 0 to count_ - 1 and replays them in a cycle through
 * next_.
 */
#include "sim/driver/kernel_frames.h"

#include <cstring>
#include <new>

namespace fpsensor::sim::driver {

bool KernelFrames::Add(const std::uint8_t* frame) {
  if (count_ == control::kMaxRecordedFrames) {
    return false;
  }
  std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[kRawFrameSize]);
  if (!copy) {
    return false;
  }
  std::memcpy(copy.get(), frame, kRawFrameSize);
  frames_[count_++] = static_cast<std::unique_ptr<std::uint8_t[]>&&>(copy);
  return true;
}

void KernelFrames::Clear() {
  for (auto& f : frames_) {
    f.reset();
  }
  count_ = 0;
  next_ = 0;
}

void KernelFrames::Render(std::uint8_t* frame, std::size_t size, const SensorState& /*state*/) {
  const std::size_t n = size < kRawFrameSize ? size : kRawFrameSize;
  if (count_ == 0) {
    std::memset(frame, 0xFF, n);
    return;
  }
  std::memcpy(frame, frames_[next_].get(), n);
  // With three frames loaded next_ runs 0, 1, 2, 0; the early return above keeps count_ from being
  // a zero divisor here.
  next_ = (next_ + 1) % count_;
}

}  // namespace fpsensor::sim::driver
