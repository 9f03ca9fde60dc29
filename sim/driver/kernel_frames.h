// Recorded raw frames kept in the driver: loaded one by one through the control device, served
// in the order they came, round and round, like the in-process simulator's recorded frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sim/driver/control_codes.h"
#include "sim/sim_model.h"

namespace fpsensor::sim::driver {

class KernelFrames final : public FrameSource {
 public:
  KernelFrames() = default;
  ~KernelFrames() { Clear(); }
  KernelFrames(const KernelFrames&) = delete;
  KernelFrames& operator=(const KernelFrames&) = delete;

  // Copies one raw frame (kRawFrameSize bytes); false when the table is full or out of memory.
  bool Add(const std::uint8_t* frame);
  void Clear();
  std::uint32_t Count() const { return count_; }

  // The next frame; with nothing loaded a flat frame of 0xFF (black once converted).
  void Render(std::uint8_t* frame, std::size_t size, const SensorState& state) override;

 private:
  std::unique_ptr<std::uint8_t[]> frames_[control::kMaxRecordedFrames];
  std::uint32_t count_ = 0;
  std::uint32_t next_ = 0;
};

}  // namespace fpsensor::sim::driver
