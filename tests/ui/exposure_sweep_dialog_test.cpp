// The dialog's exposure sweep against a fake sensor that scores each step as the table says.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/ui/fake_sensor.h"
#include "tests/ui/scripted_toolkit.h"
#include "ui/config_dialog.h"

namespace fpsensor::testing {
namespace {

using namespace ui;

// A score per step of a pass; a negative entry is a failed capture with that code negated, and
// steps past the end score 0.
using Scores = std::vector<std::int32_t>;

struct SweepRun {
  // Filled in capture order by the script in Sweep; failed captures are recorded too, so the list
  // counts attempts rather than measured steps.
  std::vector<std::pair<std::int32_t, std::int32_t>> captures;  // (gain, brightness)
  std::int32_t result = 0;
};

// One dialog, toolkit and fake sensor for one sweep.
struct SweepBench {
  // Runs one sweep from the dialog with the given scores, then Cancel.
  SweepRun Sweep(const Scores& gain2, const Scores& gain1) {
    // The capture script below holds run by reference, so the sensor must not capture again once
    // Sweep has returned.
    SweepRun run;
    sensor_.capture = [&run, gain2, gain1](std::int32_t gain, std::int32_t brightness) {
      run.captures.emplace_back(gain, brightness);
      const Scores& s = gain == 2 ? gain2 : gain1;
      // Brightness doubles as the step index: 0 is entry 0, 30 is entry 3, and a full pass to 100
      // needs eleven entries.
      const std::size_t step = static_cast<std::size_t>(brightness / 10);
      const std::int32_t v = step < s.size() ? s[step] : 0;
      // The sign carries the meaning: -53 becomes result 53 with no deviation, while 40 becomes
      // kResultOk with deviation 40. A score of 0 is a successful capture.
      return v < 0 ? FakeSensor::Capture{-v, 0} : FakeSensor::Capture{kResultOk, v};
    };
    // Queued now, run later inside DoModal once the dialog is shown. Press returns after the
    // dialog has handled the whole command, so the log entries between before_ and after_ are
    // exactly the sweep's, without those of opening or of OK.
    toolkit_.Then([this](ScriptedToolkit& t) {
      before_ = sensor_.calls.size();
      EXPECT_TRUE(t.Press(kIdAutoExposure));
      after_ = sensor_.calls.size();
    });
    // OK ends the modal loop, which gives kDialogOk as the result. Without a closing press the
    // toolkit would report that its script ran out.
    toolkit_.ThenPress(kIdOk);
    dialog_.BindSensor(&sensor_);
    run.result = dialog_.DoModal(toolkit_);
    return run;
  }
  // Meaningful after Sweep has run; before that both marks are 0 and the slice is empty.
  std::vector<std::string> SweepCalls() const {
    return {sensor_.calls.begin() + static_cast<std::ptrdiff_t>(before_),
            sensor_.calls.begin() + static_cast<std::ptrdiff_t>(after_)};
  }
  // Needs at least one capture, because end() - 1 is formed unconditionally. Where no final
  // capture is taken, compare captures.size() instead, as the all-failing test does.
  static int Steps(const SweepRun& run, std::int32_t gain) {
    // The final capture is not a step.
    return static_cast<int>(std::count_if(run.captures.begin(), run.captures.end() - 1,
                                          [gain](const auto& c) { return c.first == gain; }));
  }

  FakeSensor sensor_;
  ScriptedToolkit toolkit_;
  ConfigDialog dialog_;
  // Marks into sensor_.calls are kept as positions, not iterators, because the log grows and may
  // reallocate between them.
  std::size_t before_ = 0;
  std::size_t after_ = 0;
};

// Inheriting the bench gives each test its own dialog, toolkit and sensor, with members usable
// directly. Tests that loop over a table build a fresh SweepBench per row instead.
class SweepTest : public ::testing::Test, protected SweepBench {};

TEST_F(SweepTest, PeakTrackingChoosesGainAndBrightness) {
  // steps2 and steps1 count the captures expected in each pass, leaving out the final one; gain
  // and brightness are the pair the sweep must settle on.
  struct Case {
    const char* what;
    Scores gain2;
    Scores gain1;
    int steps2;
    int steps1;
    std::int32_t gain;
    std::int32_t brightness;
  };
  // The rows pin these rules: a pass ends when a drop is followed by a step that does not rise
  // again, or after brightness 100. In the first row the peak 110 at 40 is followed by 105 and
  // 100, so the pass stops after seven steps. In the second, 65 is followed by 68, which cancels
  // the drop, and the pass runs on to 72, 60, 50. Scores past the end count too: {1, 1, 1}
  // continues with 0, 0 and takes five steps.
  const Case cases[] = {
      {"fall ends the pass; gain 2 wins over a lower gain-1 peak",
       {40, 60, 80, 100, 110, 105, 100},
       {10, 30, 50, 70, 90, 80, 70},
       7,
       7,
       2,
       40},
      {"a rise after the first fall cancels it",
       {50, 70, 65, 68, 72, 60, 50},
       {1, 1, 1},
       7,
       5,
       2,
       40},
      {"a peak above 115 skips gain 1", {20, 116, 100, 90}, {120, 120}, 4, 0, 2, 10},
      {"exactly 115 does not", {20, 115, 100, 90}, {10, 30, 50, 117, 100, 90}, 4, 6, 1, 30},
      {"equal scores: the later step", {10, 60, 20, 60, 20, 60, 20, 10}, {5, 1, 1}, 8, 3, 2, 50},
      {"equal peaks: gain 2", {10, 80, 70, 60}, {10, 20, 80, 70, 60}, 4, 5, 2, 10},
      {"gain 1 higher", {10, 50, 40, 30}, {10, 20, 30, 90, 85, 80}, 4, 6, 1, 30},
      {"rising all the way",
       {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100},
       {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 101},
       11,
       11,
       1,
       100},
      {"failed steps are not scored", {10, -53, 30, -59, 20, 15}, {5, 1, 1}, 6, 3, 2, 20},
      {"one measured step is enough to choose", Scores(11, -53), {-2, -2, -2, -2, 7}, 11, 7, 1, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh bench per row, since the call log, the setters' call numbers and the script would
    // otherwise carry over from the row before.
    SweepBench bench;
    // These references hide the fixture's members of the same names, so the checks below read this
    // row's bench and not the fixture's idle one.
    FakeSensor& sensor_ = bench.sensor_;
    ScriptedToolkit& toolkit_ = bench.toolkit_;
    ConfigDialog& dialog_ = bench.dialog_;
    // Differs from the fake's default of 20, so the contrast checks below show that the sweep
    // keeps the device's value while it changes gain and brightness.
    sensor_.info.contrast = 44;
    const SweepRun run = bench.Sweep(c.gain2, c.gain1);
    ASSERT_EQ(run.result, kDialogOk);
    EXPECT_EQ(Steps(run, 2), c.steps2);
    EXPECT_EQ(Steps(run, 1), c.steps1);
    // The last calls of the sweep apply its choice and capture once more.
    const std::vector<std::string> calls = bench.SweepCalls();
    // Four calls, because a successful choice is applied as gain, brightness and prepare, then
    // captured. The gain is set again even when the last pass already used it.
    const std::vector<std::string> tail(calls.end() - 4, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"SetGain " + std::to_string(c.gain),
                                              "SetBrightness " + std::to_string(c.brightness),
                                              "PrepareSensor", "GetImage"}));
    EXPECT_EQ(run.captures.back(), std::make_pair(c.gain, c.brightness));
    EXPECT_EQ(dialog_.gain(), c.gain);
    EXPECT_EQ(dialog_.appliedGain(), c.gain);
    EXPECT_EQ(dialog_.brightness(), c.brightness);
    EXPECT_EQ(dialog_.appliedBrightness(), c.brightness);
    EXPECT_EQ(dialog_.contrast(), 44);
    EXPECT_EQ(toolkit_.Control(kIdBrightnessSlider).sliderPosition, c.brightness);
    // The gain slider counts from 0, so gain 1 sits at position 0 and gain 2 at position 1.
    EXPECT_EQ(toolkit_.Control(kIdGainSlider).sliderPosition, c.gain == 2 ? 1 : 0);
    EXPECT_EQ(toolkit_.Control(kIdContrastSlider).sliderPosition, 44);
    char label[8];
    // The number is padded to three places: 40 gives " 40%" and 100 gives "100%", four characters
    // plus the terminator.
    std::snprintf(label, sizeof label, "%3d%%", c.brightness);
    EXPECT_EQ(toolkit_.Control(kIdBrightnessValue).texts.back(), label);
    EXPECT_EQ(toolkit_.Control(kIdContrastValue).texts.back(), " 44%");
    EXPECT_EQ(toolkit_.Control(kIdGainValue).texts.back(), std::to_string(c.gain));
  }
}

TEST_F(SweepTest, EveryStepGoesThroughTheInterfaceInOrder) {
  // 116 at brightness 10 is above 115, so gain 1 is never tried; 100 and 90 then end the pass
  // after four steps. The first three setters carry the fake's starting values 30, 20 and 1.
  Sweep({20, 116, 100, 90}, {});
  // Apply without commit, then per pass the gain, and per step brightness, prepare, capture.
  const std::vector<std::string> expected = {
      "SetBrightness 30", "SetContrast 20",  "SetGain 1",        "GetDeviceInfo",
      "SetGain 2",        "SetBrightness 0", "PrepareSensor",    "GetImage",
      "SetBrightness 10", "PrepareSensor",   "GetImage",         "SetBrightness 20",
      "PrepareSensor",    "GetImage",        "SetBrightness 30", "PrepareSensor",
      "GetImage",         "SetGain 2",       "SetBrightness 10", "PrepareSensor",
      "GetImage"};
  // The whole log is compared, so an added, missing or reordered call fails here even if the
  // chosen pair stays right.
  EXPECT_EQ(SweepCalls(), expected);
}

TEST_F(SweepTest, ProgressRunsThroughBothHalvesAndEndsAtZero) {
  struct Case {
    const char* what;
    Scores gain2;
    Scores gain1;
    std::vector<std::int32_t> progress;
  };
  // The opening 0 and 5 come once per sweep. A step then requests b + 10 before its capture and b
  // + 15 after it, so the step at brightness 30 gives 40 and 45.
  std::vector<std::int32_t> fullPass = {0, 5};
  for (std::int32_t b = 0; b <= 100; b += 10) {
    fullPass.push_back(b + 10);
    fullPass.push_back(b + 15);
  }
  std::vector<std::int32_t> onlyGain2 = fullPass;
  onlyGain2.insert(onlyGain2.end(), {215, 0});
  std::vector<std::int32_t> bothPasses = fullPass;
  // The second pass repeats the pattern 115 further on, starting at 125 and 130, with no opening
  // pair of its own.
  for (std::int32_t b = 0; b <= 100; b += 10) {
    bothPasses.push_back(b + 125);
    bothPasses.push_back(b + 130);
  }
  bothPasses.insert(bothPasses.end(), {215, 0});
  // Equal scores never count as a drop, which is why Scores(11, 5) runs all eleven steps. In the
  // last row the failed first step requests 10 but not 15, and the next step goes on with 20.
  const Case cases[] = {
      {"a full gain-2 pass above 115", {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 120}, {}, onlyGain2},
      {"both passes in full", Scores(11, 5), Scores(11, 6), bothPasses},
      {"failed captures show only the position before them",
       {-53, 120, 100, 90},
       {},
       {0, 5, 10, 20, 25, 30, 35, 40, 45, 215, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SweepBench bench;
    bench.Sweep(c.gain2, c.gain1);
    const ScriptedToolkit& toolkit_ = bench.toolkit_;
    std::vector<std::int32_t> progress = toolkit_.Control(kIdProgress).progressRequests;
    // Show and the sweep's own start both set 0.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0);
    // Drops the 0 set when the dialog is shown; the expected lists begin with the one set by the
    // sweep.
    progress.erase(progress.begin());
    EXPECT_EQ(progress, c.progress);
    EXPECT_EQ(toolkit_.Control(kIdProgress).progressShown, 0);
  }
}

TEST_F(SweepTest, ControlsStayDisabledWhileItRunsAndFocusFollowsTheDefaultButton) {
  const std::vector<std::int32_t> switched = {3001, 3002, 3003, 3004, 3005, 3006, 3007,
                                              3008, 3009, 4,    1,    2,    3};
  int checkedPumps = 0;
  // The hook runs inside PumpMessages, so it sees the controls in the middle of the sweep. A press
  // on a disabled control returns false without reaching the dialog, so these presses cannot start
  // a second command.
  toolkit_.OnPump([&](ScriptedToolkit& t, int) {
    ++checkedPumps;
    for (const std::int32_t id : switched) {
      EXPECT_FALSE(t.Control(id).enabled) << id;
      EXPECT_FALSE(t.Press(id)) << id;
    }
    for (const std::int32_t id : {3000, 7000, 7001, 7002}) {
      EXPECT_TRUE(t.Control(id).enabled) << id;
    }
  });
  // Queued ahead of the press that Sweep adds, so it runs first. It has to be a script action:
  // RunModal rebuilds the controls, and a style set before that would be lost.
  toolkit_.Then([](ScriptedToolkit& t) { t.SetDefaultButton(kIdAutoExposure, true); });
  Sweep({10, 20, 30, 20, 10}, {5, 4, 3});
  // One pump per pass and one per step: 5 + 3 steps over two passes.
  EXPECT_EQ(checkedPumps, 10);
  for (const std::int32_t id : switched) {
    EXPECT_TRUE(toolkit_.Control(id).enabled) << id;
  }
  // OK and Auto Exposure both carry the style; OK comes last in the order looked at.
  EXPECT_EQ(toolkit_.Focus(), kIdOk);
}

TEST_F(SweepTest, FailedStepsShowTheirCodeAndStep) {
  // The number after the message is the step counted from 0: -59 is entry 1, at brightness 10, and
  // -53 is entry 3, at brightness 30. Successful steps write nothing to the status line.
  Sweep({10, -59, 30, -53, 20, 15}, {0, 0, 0});
  std::vector<std::string> lines = toolkit_.Control(kIdStatus).texts;
  const std::vector<std::string> expected = {"Ready", "Used by another process, 1",
                                             "Error on sampling, 3", "Ready", "Ready"};
  EXPECT_EQ(lines, expected);  // then OK writes Ready twice
}

// Nothing to choose from: the pair the sliders gave goes back to the sensor, the sliders and
// labels show it again, no final capture is taken, and the status line ends saying that nothing
// was measured, with the last failure.
TEST_F(SweepTest, EveryCaptureFailingKeepsTheParametersAndSaysNothingWasMeasured) {
  struct Case {
    const char* what;
    Scores gain2;
    Scores gain1;
    const char* line;
  };
  const Case cases[] = {
      {"used by another process", Scores(11, -59), Scores(11, -59),
       "No frame measured: Used by another process"},
      {"the last failure is shown", Scores(11, -53), Scores(11, -2),
       "No frame measured: Unknown error occurred (2). Try to plug in again..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SweepBench bench;
    // The values for brightness and contrast differ from the fake's defaults, and 70 is not where
    // a pass ends, so finding 70 again shows it was put back and not left over from the last step,
    // 100.
    bench.sensor_.info.brightness = 70;
    bench.sensor_.info.contrast = 44;
    bench.sensor_.info.gain = 1;
    const SweepRun run = bench.Sweep(c.gain2, c.gain1);
    ASSERT_EQ(run.result, kDialogOk);
    // A failed capture counts as neither a drop nor a peak, so neither pass ends early: 2 passes
    // of 11 steps make 22.
    EXPECT_EQ(run.captures.size(), 22u);  // both passes in full, and nothing after them
    const std::vector<std::string> calls = bench.SweepCalls();
    const std::vector<std::string> tail(calls.end() - 3, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"SetGain 1", "SetBrightness 70", "PrepareSensor"}));
    EXPECT_EQ(bench.sensor_.gain(), 1);
    EXPECT_EQ(bench.sensor_.brightness(), 70);
    const ConfigDialog& dialog = bench.dialog_;
    EXPECT_EQ(dialog.gain(), 1);
    EXPECT_EQ(dialog.appliedGain(), 1);
    EXPECT_EQ(dialog.brightness(), 70);
    EXPECT_EQ(dialog.appliedBrightness(), 70);
    EXPECT_EQ(dialog.contrast(), 44);
    const ScriptedToolkit& toolkit = bench.toolkit_;
    EXPECT_EQ(toolkit.Control(kIdBrightnessSlider).sliderPosition, 70);
    EXPECT_EQ(toolkit.Control(kIdGainSlider).sliderPosition, 0);
    EXPECT_EQ(toolkit.Control(kIdBrightnessValue).texts.back(), " 70%");
    EXPECT_EQ(toolkit.Control(kIdGainValue).texts.back(), "1");
    // The line the sweep left, before OK writes Ready twice.
    const std::vector<std::string>& lines = toolkit.Control(kIdStatus).texts;
    // Guards the index below: with fewer than three lines the unsigned subtraction would wrap
    // around.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], c.line);
    EXPECT_EQ(toolkit.Control(kIdProgress).progressShown, 0);
  }
}

TEST_F(SweepTest, ApplyFailureStopsBeforeAnyCapture) {
  // Failures are keyed by call number, so 1 hits the SetGain of the initial apply, before either
  // pass sets its own gain.
  sensor_.gainFailures[1] = 55;
  const SweepRun run = Sweep({100}, {100});
  EXPECT_TRUE(run.captures.empty());
  EXPECT_EQ(toolkit_.MessageBoxes().size(), 0u);
  // The first line is checked, not the last, because the OK that follows writes to the status line
  // as well.
  EXPECT_EQ(toolkit_.Control(kIdStatus).texts.front(), "Device not found");
  // The sweep must give up before it disables anything; the text has to match the form that
  // EnableControl logs.
  EXPECT_EQ(std::count(toolkit_.Calls().begin(), toolkit_.Calls().end(), "enable 3001 0"), 0);
}

}  // namespace
}  // namespace fpsensor::testing
