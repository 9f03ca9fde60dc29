// Configure on a real sensor object over the simulator, with the scripted toolkit standing in
// for the window system.
#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <atomic>

#include "sensor/registry.h"
#include "tests/sensor/sensor_fixture.h"
#include "tests/ui/scripted_toolkit.h"
#include "ui/config_dialog.h"
#include "ui/dialog_toolkit.h"

namespace fpsensor::testing {
namespace {

using namespace ui;

// Exercises Configure from the sensor's side: a simulated device is plugged in and opened, toolkit
// steps are queued, and Configure then plays them before it returns. The fixture installs its
// toolkit as the override for the length of a test. The checks cover the result code, the finger
// monitor, the dialog that sensors share through the registry, and the settings left on the
// device. The message target here only counts posts, which is enough to let a monitor run.
class QuietTarget final : public SensorMessageTarget {
 public:
  void Post(std::uint32_t, std::uintptr_t, std::intptr_t) override { posts.fetch_add(1); }
  std::atomic<int> posts{0};
};

class ConfigureTest : public SensorTest {
 protected:
  void SetUp() override { SetToolkitOverride(&toolkit_); }
  // Runs before the fixture's members are destroyed, so the override never points at a dead
  // toolkit.
  void TearDown() override { SetToolkitOverride(nullptr); }

  ScriptedToolkit toolkit_;
};

TEST_F(ConfigureTest, WithoutAWindowSystemNothingIsShownAndTheResultIs2) {
  // Undoes what SetUp installed, which leaves Configure without a toolkit. It must then fail
  // before it creates the shared dialog.
  SetToolkitOverride(nullptr);
  PlugDefault(0);
  SensorPtr sensor = MakeSensor();
  ASSERT_EQ(sensor->Open(0, 0), kResultOk);
  EXPECT_EQ(sensor->Configure(0), kResultFailed);
  EXPECT_EQ(sensor->GetLastResult(), kResultFailed);
  EXPECT_EQ(SensorRegistry::Instance().SharedDialog(), nullptr);
  EXPECT_EQ(toolkit_.Runs(), 0);
}

TEST_F(ConfigureTest, OkAndCancelBothGiveZeroAndRecordIt) {
  PlugDefault(0);
  SensorPtr sensor = MakeSensor();
  ASSERT_EQ(sensor->Open(0, 0), kResultOk);
  for (const std::int32_t button : {kIdOk, kIdCancel}) {
    // 1000 is out of range and leaves a bad-argument code as the last result, so the zero read
    // afterwards must have been recorded by Configure.
    ASSERT_EQ(sensor->SetBrightness(1000), kResultBadArgument) << "needs a failing call first";
    toolkit_.ThenPress(button);
    EXPECT_EQ(sensor->Configure(0), kResultOk) << button;
    EXPECT_EQ(sensor->GetLastResult(), kResultOk) << button;
    EXPECT_FALSE(toolkit_.Open());
  }
  EXPECT_EQ(toolkit_.Runs(), 2);
}

TEST_F(ConfigureTest, TheMonitorIsStoppedForTheRunAndRestartedOnlyIfItRan) {
  PlugDefault(0);
  // Declared outside the loop so that it outlives each sensor whose monitor posts to it.
  QuietTarget target;
  SensorWindowTarget window = {&target, nullptr};
  for (const bool monitored : {false, true}) {
    SCOPED_TRACE(monitored);
    SensorPtr sensor = MakeSensor();
    ASSERT_EQ(sensor->Open(0, 0), kResultOk);
    if (monitored) {
      ASSERT_EQ(sensor->MonitorFinger(1, &window, 0), kResultOk);
    }
    // Starts as true so that the check below fails if the step never ran.
    bool runningInside = true;
    toolkit_.Then([&](ScriptedToolkit&) { runningInside = sensor->MonitorRunning(); });
    toolkit_.ThenPress(kIdCancel);
    EXPECT_EQ(sensor->Configure(0), kResultOk);
    EXPECT_FALSE(runningInside);
    EXPECT_EQ(sensor->MonitorRunning(), monitored);
  }
}

TEST_F(ConfigureTest, SensorsShareOneDialogAndAnyDestructionDeletesIt) {
  PlugDefault(0);
  PlugDefault(1);
  SensorPtr first = MakeSensor();
  SensorPtr second = MakeSensor();
  ASSERT_EQ(first->Open(0, 0), kResultOk);
  ASSERT_EQ(second->Open(1, 0), kResultOk);
  SensorRegistry& registry = SensorRegistry::Instance();

  toolkit_.ThenPress(kIdCancel);
  ASSERT_EQ(first->Configure(0), kResultOk);
  ConfigDialog* const shared = registry.SharedDialog();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->sensor(), first.get());

  toolkit_.ThenPress(kIdCancel);
  ASSERT_EQ(second->Configure(0), kResultOk);
  // The second sensor reuses the same dialog object; only the binding moves over to it.
  EXPECT_EQ(registry.SharedDialog(), shared);
  EXPECT_EQ(shared->sensor(), second.get());

  first.reset();  // not the one the dialog was last bound to
  // `shared` must not be dereferenced from here on. Nor would comparing addresses prove that the
  // next dialog is new, since memory can be reused, so the test looks at the brightness it loads
  // instead.
  EXPECT_EQ(registry.SharedDialog(), nullptr);

  // The next run builds a fresh dialog, which reads the sensor again when it is shown.
  ASSERT_EQ(second->SetBrightness(64), kResultOk);
  toolkit_.ThenPress(kIdCancel);
  ASSERT_EQ(second->Configure(0), kResultOk);
  ASSERT_NE(registry.SharedDialog(), nullptr);
  EXPECT_EQ(toolkit_.Control(kIdBrightnessSlider).sliderPosition, 64);
  EXPECT_EQ(toolkit_.Text(kIdBrightnessValue), "64%");
}

TEST_F(ConfigureTest, TheFingerWaitIsOffWhileOpenAndOnAfterwards) {
  PlugDefault(0);
  SensorPtr sensor = MakeSensor();
  ASSERT_EQ(sensor->Open(0, 0), kResultOk);
  // The wait is already off before the run, so the 1 at the end shows that closing turns it on
  // regardless of the earlier value.
  ASSERT_EQ(sensor->SetOption(0, 0), kResultOk);
  int waitInside = -1;
  toolkit_.Then([&](ScriptedToolkit&) { waitInside = sensor->GetOption(0); });
  toolkit_.ThenPress(kIdOk);
  ASSERT_EQ(sensor->Configure(0), kResultOk);
  EXPECT_EQ(waitInside, 0);
  EXPECT_EQ(sensor->GetOption(0), 1);
}

// These capture through the sensor's own GetImage over the simulated finger.
TEST_F(ConfigureTest, PreviewAndSweepOverTheSimulatedFinger) {
  sim_.PlugFinger(0);
  SensorPtr sensor = MakeSensor();
  ASSERT_EQ(sensor->Open(0, 0), kResultOk);
  const std::int32_t contrast = sensor->Contrast();
  toolkit_.ThenPress(kIdPreview);
  toolkit_.Then([](ScriptedToolkit& t) {
    EXPECT_EQ(t.Text(kIdStatus), "Ready");
    const auto& px = t.FramePixels();
    EXPECT_TRUE(std::any_of(px.begin(), px.end(), [&](std::uint8_t v) { return v != px[0]; }))
        << "the preview drew nothing";
    // Blanks the preview's picture so that the next check sees only what the sweep drew.
    t.ClearFrame();
  });
  toolkit_.ThenPress(kIdAutoExposure);
  // A failed ASSERT inside a step leaves only that step, not the test. These would then stay at -1
  // and fail the range check after the run.
  std::int32_t chosenBrightness = -1;
  std::int32_t chosenGain = -1;
  ConfigDialog* dialog = nullptr;
  toolkit_.Then([&](ScriptedToolkit& t) {
    dialog = SensorRegistry::Instance().SharedDialog();
    ASSERT_NE(dialog, nullptr);
    chosenBrightness = dialog->brightness();
    chosenGain = dialog->gain();
    EXPECT_EQ(t.Text(kIdStatus), "Ready") << "a sweep step failed";
    const auto& px = t.FramePixels();
    EXPECT_TRUE(std::any_of(px.begin(), px.end(), [&](std::uint8_t v) { return v != px[0]; }));
    // The last frame is taken at the exposure the chosen pair was measured with: the brightness
    // goes after the gain, so the chosen gain's curve gives it even after a pass at the other.
    const double b = chosenBrightness;
    // Gain 1 follows a square root curve and gain 2 a straight line. Brightness 49 gives 300 - 210
    // = 90 at gain 1 and 300 - 147 = 153 at gain 2. At 100 both reach 0, which the comparison
    // raises to the minimum of 10.
    const int e =
        300 - (chosenGain == 1 ? static_cast<int>(std::sqrt(b) * 30) : static_cast<int>(b * 3));
    const auto state = State();
    // The exposure can exceed one byte, so it is split over two registers: 300 is high 1 and low
    // 44.
    EXPECT_EQ((state.registers[kRegExposureHigh] << 8) | state.registers[kRegExposureLow],
              std::max(e, 10));
  });
  toolkit_.ThenPress(kIdOk);
  ASSERT_EQ(sensor->Configure(0), kResultOk);
  // The finger has a real peak: not at either end of the sweep.
  EXPECT_GT(chosenBrightness, 0);
  EXPECT_LT(chosenBrightness, 100);
  // OK must carry the sweep's choice to the sensor, while contrast, which the sweep does not
  // choose, keeps its value from before the run.
  EXPECT_EQ(sensor->Brightness(), chosenBrightness);
  EXPECT_EQ(sensor->Gain(), chosenGain);
  EXPECT_EQ(sensor->Contrast(), contrast);
}

}  // namespace
}  // namespace fpsensor::testing
