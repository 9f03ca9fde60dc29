// The exposure sweep shared by the automatic exposure and the configuration dialog: brightness
// 0 to 100 in steps of 10, first at gain 2 and then, unless that already gave enough contrast,
// at gain 1, following the peak of the image deviation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace fpsensor::imaging {

inline constexpr int kSweepSteps = 11;  // brightness 0, 10, ..., 100
inline constexpr int kSweepFirstGain = 2;
inline constexpr int kSweepSecondGain = 1;

// Follows the peak of one pass. A pass ends once two measured values in a row lie below its best
// and the second is not above the first; a value that rises again starts the count afresh.
class PeakTracker {
 public:
  // Takes the deviation measured at a step; false when the pass ends here.
  bool Add(int step, std::int32_t deviation);
  std::int32_t best() const { return best_; }
  int bestStep() const { return best_step_; }

 private:
  std::int32_t best_ = 0;
  int best_step_ = 0;
  bool falling_ = false;
  std::int32_t first_falling_ = 0;
};

struct SweepChoice {
  std::int32_t gain = kSweepFirstGain;
  std::int32_t brightness = 0;
  std::int32_t bestFirstGain = 0;
  std::int32_t bestSecondGain = 0;  // 0 when the second pass did not run
  bool secondPassRan = false;
};

struct SweepSteps {
  // Called at the start of each pass with its gain.
  std::function<void(std::int32_t gain)> beginPass;
  // Measures one step: the deviation of the frame at this brightness, or nothing when the frame
  // failed (the step is then skipped).
  std::function<std::optional<std::int32_t>(std::int32_t gain, int step, std::int32_t brightness)>
      measure;
};

// Runs both passes; a best above `enough` in the first pass skips the second. The first gain
// wins ties between the passes.
SweepChoice RunExposureSweep(const SweepSteps& steps, std::int32_t enough);

}  // namespace fpsensor::imaging
