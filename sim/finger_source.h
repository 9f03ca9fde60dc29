// A synthetic fingerprint for the simulator's frames. The pattern (ridges about 9 output pixels
// apart, a core, a delta, an elliptical finger area with a soft edge) is drawn once, when the
// source is built, in integer arithmetic only (so every build draws the same bytes), in the
// coordinates of the library's upright output image, and mapped back through the frame
// conversion's geometry into raw samples, so a converted frame shows it upright. Each frame
// shades that map from the exposure and gain registers: the light doubles for every 40 steps the
// exposure register (38 high, 39 low) lies below 310 and grows in proportion to the gain register
// (50), so frames are dark and flat at high exposure values, saturated at low ones, and show the
// most contrast in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sim/sim_model.h"

namespace fpsensor::sim {

class FingerSource final : public FrameSource {
 public:
  // The library's output image, in whose coordinates the finger is drawn.
  static constexpr int kImageWidth = 260;
  static constexpr int kImageHeight = 300;
  // Ridge depth of a raw sample: 0 is no contact (valley or outside the finger), kFullDepth a
  // ridge pressed flat on the sensor.
  static constexpr std::uint8_t kFullDepth = 255;

  // The seed picks the finger: the same seed draws the same ridges.
  explicit FingerSource(std::uint32_t seed = 1);
  ~FingerSource();
  FingerSource(const FingerSource&) = delete;
  FingerSource& operator=(const FingerSource&) = delete;

  // False when an allocation at construction failed; such a source renders blank frames.
  bool Ready() const;

  // Writes kRawFrameSize bytes at most. Integer work only, no allocation: this runs on the
  // request path. No finger on the sensor (state.fingerByte other than 1) gives the background.
  void Render(std::uint8_t* frame, std::size_t size, const SensorState& state) override;

  // The ridge depth behind raw sample `offset` (0 beyond the frame).
  std::uint8_t Depth(std::size_t offset) const;
  // The ridge depth as drawn at pixel (row, column) of the library's upright 260 x 300 output
  // image (0 outside it): what a converted frame shows, ridges dark.
  std::uint8_t DrawnDepth(int row, int column) const;

 private:
  static std::int32_t Light16(const SensorState& state);

  std::unique_ptr<std::uint8_t[]> depth_;  // kRawFrameSize samples, raw layout
  std::unique_ptr<std::uint8_t[]> drawn_;  // kImageWidth x kImageHeight, output layout
  // Sensor noise, 0 to 6 for -3 to 3 raw units, drawn once: a frame reads it from an offset
  // that follows its frame number.
  static constexpr std::size_t kNoiseLength = 16384;
  std::unique_ptr<std::uint8_t[]> noise_;
  bool ready_ = false;
};

}  // namespace fpsensor::sim
