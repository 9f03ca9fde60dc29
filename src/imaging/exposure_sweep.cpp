/*
 * Looks for the gain and brightness with the highest image deviation. Each pass feeds its
 * measurements to a PeakTracker, which can end it early, and the better pass supplies the result.
 */
#include "imaging/exposure_sweep.h"

namespace fpsensor::imaging {

bool PeakTracker::Add(int step, std::int32_t deviation) {
  if (deviation >= best_) {
    best_ = deviation;  // on a tie the later step wins
    best_step_ = step;
    falling_ = false;
    return true;
  }
  if (!falling_) {
    falling_ = true;
    first_falling_ = deviation;
    return true;
  }
  // With 50, 40, 45, 42, 42, the 45 cancels the first fall and the second 42 ends the pass.
  if (first_falling_ >= deviation) {
    return false;
  }
  falling_ = false;  // rising again: the first falling value stays
  return true;
}

SweepChoice RunExposureSweep(const SweepSteps& steps, std::int32_t enough) {
  SweepChoice choice;
  PeakTracker passes[2];
  const std::int32_t gains[2] = {kSweepFirstGain, kSweepSecondGain};
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      if (passes[0].best() > enough) {
        break;
      }
      choice.secondPassRan = true;
    }
    if (steps.beginPass) {
      steps.beginPass(gains[pass]);
    }
    for (int j = 0; j < kSweepSteps; ++j) {
      const std::optional<std::int32_t> d = steps.measure(gains[pass], j, 10 * j);
      if (d && !passes[pass].Add(j, *d)) {
        break;
      }
    }
  }
  choice.bestFirstGain = passes[0].best();
  choice.bestSecondGain = passes[1].best();
  // A skipped pass has a best of 0 and no best is negative, so the first gain then wins.
  const int chosen = passes[0].best() >= passes[1].best() ? 0 : 1;
  choice.gain = gains[chosen];
  choice.brightness = 10 * passes[chosen].bestStep();
  return choice;
}

}  // namespace fpsensor::imaging
