/*
 * Checks how an exposure sweep picks gain and brightness from measured contrast deviations,
 * without a sensor. The PassTest cases feed one pass of values straight into PeakTracker until Add
 * returns false. The ExposureSweep tests go through Sweep, which plays a Script back through the
 * callbacks of RunExposureSweep and records the calls. Gain 2 is swept first, and gain 1 follows
 * only if the best deviation does not exceed the threshold.
 */
#include "imaging/exposure_sweep.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace fpsensor::imaging {
namespace {

// A scripted sweep: deviations per gain, one per step; -1 marks a failed frame. Steps beyond a
// script's end measure 0.
struct Script {
  std::vector<std::int32_t> first;   // gain 2
  std::vector<std::int32_t> second;  // gain 1
};

struct SweepRun {
  SweepChoice choice;
  std::vector<std::pair<std::int32_t, int>> measured;  // (gain, step) in call order
  // Gains in the order beginPass announced them, so a skipped pass shows up as a missing entry.
  std::vector<std::int32_t> passes;
};

SweepRun Sweep(const Script& script, std::int32_t enough) {
  SweepRun run;
  SweepSteps steps;
  steps.beginPass = [&](std::int32_t gain) { run.passes.push_back(gain); };
  steps.measure = [&](std::int32_t gain, int step,
                      std::int32_t brightness) -> std::optional<std::int32_t> {
    EXPECT_EQ(brightness, 10 * step);
    // Recorded before the failure check, so StepsMeasured counts failed frames too.
    run.measured.emplace_back(gain, step);
    const auto& values = gain == 2 ? script.first : script.second;
    // An empty script gives zeros throughout, so that pass has best 0 and loses to any positive
    // peak.
    const std::int32_t d = step < static_cast<int>(values.size()) ? values[step] : 0;
    if (d < 0) {
      return std::nullopt;
    }
    return d;
  };
  run.choice = RunExposureSweep(steps, enough);
  return run;
}

int StepsMeasured(const SweepRun& run, std::int32_t gain) {
  int n = 0;
  for (const auto& [g, step] : run.measured) {
    n += g == gain ? 1 : 0;
  }
  return n;
}

struct PassCase {
  std::string name;
  std::vector<std::int32_t> deviations;
  std::int32_t best;
  int bestStep;
  // Includes the step whose value made Add return false.
  int stepsMeasured;
};

class PassTest : public ::testing::TestWithParam<PassCase> {};

TEST_P(PassTest, FollowsPeak) {
  const PassCase& c = GetParam();
  PeakTracker tracker;
  int measured = 0;
  for (int j = 0; j < kSweepSteps; ++j) {
    ++measured;
    const std::int32_t d = j < static_cast<int>(c.deviations.size()) ? c.deviations[j] : 0;
    // Add ends the pass at a second value in a row that does not rise while below the best: in 10,
    // 20, 15, 15 the last 15 ends it after 4 steps. A rise in between starts the count again, even
    // if it stays below the best.
    if (!tracker.Add(j, d)) {
      break;
    }
  }
  EXPECT_EQ(tracker.best(), c.best);
  EXPECT_EQ(tracker.bestStep(), c.bestStep);
  EXPECT_EQ(measured, c.stepsMeasured);
}

INSTANTIATE_TEST_SUITE_P(
    Deviations, PassTest,
    ::testing::Values(
        // Falling at 25, rising again with 28, a new peak 40; the zeros after it fall twice.
        PassCase{"RiseAfterFall", {10, 20, 30, 25, 28, 40, 39, 41, 42, 43, 44}, 44, 10, 11},
        PassCase{"FallsTwice", {10, 20, 15, 12}, 20, 1, 4},
        PassCase{"EqualFallEnds", {10, 20, 15, 15}, 20, 1, 4},
        PassCase{"TieTakesLaterStep", {10, 30, 30, 29, 40, 40, 40, 40, 40, 40, 30}, 40, 9, 11},
        PassCase{"AllZeroTakesLastStep", {}, 0, 10, 11},
        PassCase{"FallThenRiseBelowBest", {50, 40, 45, 44, 46, 30, 20}, 50, 0, 7}),
    [](const auto& info) { return info.param.name; });

TEST(ExposureSweep, PeakFortyAtStepFiveWhenRiseFollowsFall) {
  const SweepRun run = Sweep({{10, 20, 30, 25, 28, 40, 35, 36, 37, 38, 39}, {}}, 90);
  EXPECT_EQ(run.choice.bestFirstGain, 40);
  EXPECT_EQ(StepsMeasured(run, 2), 11);  // never falls twice in a row without rising
  EXPECT_TRUE(run.choice.secondPassRan);
  EXPECT_EQ(run.choice.gain, 2);
  // The peak of 40 is at step 5, and brightness is 10 times the step.
  EXPECT_EQ(run.choice.brightness, 50);
}

TEST(ExposureSweep, EnoughContrastSkipsSecondGain) {
  const SweepRun run = Sweep({{10, 95, 50, 40}, {99, 99}}, 90);
  EXPECT_EQ(run.passes, (std::vector<std::int32_t>{2}));
  EXPECT_FALSE(run.choice.secondPassRan);
  EXPECT_EQ(StepsMeasured(run, 1), 0);
  // The unused second script holds 99, which would beat 95 and give gain 1 if that pass ran.
  EXPECT_EQ(run.choice.gain, 2);
  EXPECT_EQ(run.choice.brightness, 10);
}

TEST(ExposureSweep, ThresholdIsStrictlyAbove) {
  const struct {
    std::int32_t best;
    std::int32_t enough;
    bool secondRuns;
  } cases[] = {{90, 90, true}, {91, 90, false}, {115, 115, true}, {116, 115, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.best << " vs " << c.enough);
    // The peak comes at step 0 and the two zeros after it end the first pass, so only the
    // comparison of best with enough decides whether gain 1 is tried.
    const SweepRun run = Sweep({{c.best, 0, 0}, {}}, c.enough);
    EXPECT_EQ(run.choice.secondPassRan, c.secondRuns);
  }
}

TEST(ExposureSweep, ChoosesGainByBest) {
  const struct {
    std::string name;
    Script script;
    std::int32_t gain;
    std::int32_t brightness;
  } cases[] = {
      {"TieGoesToFirstGain", {{10, 60, 0, 0}, {10, 20, 60, 0, 0}}, 2, 10},
      {"SecondGainBetter", {{10, 60, 0, 0}, {10, 20, 61, 0, 0}}, 1, 20},
      {"FirstGainBetter", {{10, 20, 30, 70, 0, 0}, {65, 0, 0}}, 2, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each best, at most 70, stays under 90, so both passes run and their peaks are compared. At
    // 60 against 60 gain 2 is kept; 61 at step 2 wins for gain 1 with brightness 20.
    const SweepRun run = Sweep(c.script, 90);
    EXPECT_EQ(run.choice.gain, c.gain);
    EXPECT_EQ(run.choice.brightness, c.brightness);
  }
}

TEST(ExposureSweep, FailedFramesAreSkipped) {
  // A failed frame between two falls does not count as a value of its own.
  const SweepRun run = Sweep({{10, 30, 20, -1, 25, -1, -1, 22, 21}, {}}, 90);
  // The failed step 3 leaves 20 as the value 25 is compared with, so 25 counts as a rise.
  EXPECT_EQ(run.choice.bestFirstGain, 30);
  EXPECT_EQ(StepsMeasured(run, 2), 9);  // 20, 25 rise; 22, 21 fall twice and end at step 8

  // Every frame failing leaves gain 2 and brightness 0.
  const SweepRun none =
      Sweep({std::vector<std::int32_t>(11, -1), std::vector<std::int32_t>(11, -1)}, 90);
  EXPECT_EQ(none.choice.gain, 2);
  EXPECT_EQ(none.choice.brightness, 0);
  // Failed frames do not end a pass, so gain 1 is still tried at all 11 steps.
  EXPECT_EQ(StepsMeasured(none, 1), 11);
}

}  // namespace
}  // namespace fpsensor::imaging
