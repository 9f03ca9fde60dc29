// The exposure calibration on the simulated finger, whose contrast peaks at one brightness for
// each gain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "../sensor/sensor_fixture.h"
#include "imaging/exposure_sweep.h"
#include "imaging/image_statistics.h"

namespace fpsensor::testing {
namespace {

class AutoExposureTest : public SensorTest {
 protected:
  void SetUp() override {
    sim_.PlugFinger(0);
    sensor_ = MakeSensor();
    ASSERT_EQ(sensor_->Open(0, 0), kResultOk);
  }

  // The deviation of one image taken at (gain, brightness), as a host would take it.
  std::int32_t DeviationAt(std::int32_t gain, std::uint32_t brightness) {
    EXPECT_EQ(sensor_->SetGain(gain), kResultOk);
    EXPECT_EQ(sensor_->SetBrightness(brightness), kResultOk);
    std::vector<std::uint8_t> image(kImageSize);
    EXPECT_EQ(sensor_->GetImage(image.data()), kResultOk);
    std::int32_t mean = 0;
    return imaging::ComputeDeviation(kImageWidth, kImageHeight, image.data(), &mean);
  }

  SensorPtr sensor_;
};

TEST_F(AutoExposureTest, ChoosesPeakContrastAndLeavesDeviceReady) {
  ASSERT_EQ(sensor_->SetOption(0, 0), kResultOk);
  ClearLog();
  EXPECT_EQ(sensor_->CalibrateExposure(), kResultOk);
  const std::int32_t gain = sensor_->Gain();
  const std::int32_t brightness = sensor_->Brightness();
  EXPECT_TRUE(gain == 1 || gain == 2);
  EXPECT_EQ(brightness % 10, 0);

  // The frames read: each measured step prepares three times (two settling captures without a
  // frame, one with), the set-up of the reopen once, and the two settling captures at the end.
  const std::size_t frames = Count(0, sim::SimKind::kVendor, ReqFrameBegin);
  EXPECT_GE(frames, 5u);
  EXPECT_EQ(Count(0, sim::SimKind::kVendor, ReqPrepare), 3 * frames + 1 + 2);
  EXPECT_EQ(sensor_->GetOption(0), 1);  // the finger wait is on again
  EXPECT_FALSE(State().captureOn);
  EXPECT_TRUE(sensor_->IsOpened());

  // The choice really is the peak at its gain: no other step of the sweep gives more contrast,
  // and the first gain wins unless the second gives more.
  const std::int32_t chosen = DeviationAt(gain, static_cast<std::uint32_t>(brightness));
  std::int32_t bestOther = 0;
  for (std::uint32_t b = 0; b <= 100; b += 10) {
    const std::int32_t d = DeviationAt(gain, b);
    EXPECT_LE(d, chosen + 2) << "brightness " << b;  // frames differ by a little noise
    bestOther = std::max(bestOther, DeviationAt(3 - gain, b));
  }
  if (gain == 1) {
    EXPECT_GT(chosen + 2, bestOther);
  }
  // A well-exposed finger is what the quality threshold of a timed capture expects.
  std::vector<std::uint8_t> image(kImageSize);
  ASSERT_EQ(sensor_->SetGain(gain), kResultOk);
  ASSERT_EQ(sensor_->SetBrightness(static_cast<std::uint32_t>(brightness)), kResultOk);
  ASSERT_EQ(sensor_->GetImage(image.data()), kResultOk);
  EXPECT_GE(imaging::ComputeQuality(kImageWidth, kImageHeight, image.data()), 50);
}

// A sweep that measures no step keeps the parameters the object had and fails with the code of
// its last measured capture; one measured step is enough for a choice, even with every other
// frame failing.
class AutoExposureFailureTest;

struct FailureCase {
  const char* name;
  std::function<void(AutoExposureFailureTest&)> fault;
  std::int32_t expected;
  // The gain and brightness afterwards; {0, 0} for the ones the object had before the call.
  std::int32_t gain;
  std::int32_t brightness;
  bool unplugged;  // the device is gone: no state of its own to look at afterwards
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class AutoExposureFailureTest : public AutoExposureTest,
                                public ::testing::WithParamInterface<FailureCase> {
 public:
  // Refuses the frame transfer of every measured step except the n-th (1 is the first step at
  // gain 2; 12 the first at gain 1): frames are read only by the measured captures.
  void AllFramesButOne(std::uint32_t kept) {
    for (std::uint32_t nth = 1; nth <= 2 * imaging::kSweepSteps; ++nth) {
      if (nth != kept) {
        Refuse(sim::SimKind::kVendor, ReqFrameBegin, nth);
      }
    }
  }
  void Unplug() {
    Model([](sim::SimModel& m) { m.Unplug(0); });
  }
  using AutoExposureTest::HoldLockElsewhere;
  using AutoExposureTest::Refuse;
};

// The exposure register value the brightness step writes for a pair.
int ExposureFor(std::int32_t gain, std::int32_t brightness) {
  const double b = brightness;
  const int e = 300 - (gain == 1 ? static_cast<int>(std::sqrt(b) * 30) : static_cast<int>(b * 3));
  return e < 10 ? 10 : e;
}

TEST_P(AutoExposureFailureTest, KeepsTheParametersUnlessAStepWasMeasured) {
  const FailureCase& c = GetParam();
  // Parameters that no sweep failure could produce by chance.
  constexpr std::int32_t kGainBefore = 1;
  constexpr std::int32_t kBrightnessBefore = 70;
  ASSERT_EQ(sensor_->SetGain(kGainBefore), kResultOk);
  ASSERT_EQ(sensor_->SetBrightness(kBrightnessBefore), kResultOk);
  ASSERT_EQ(sensor_->SetOption(0, 0), kResultOk);
  c.fault(*this);
  ClearLog();

  EXPECT_EQ(sensor_->AutoExposure(), c.expected);
  EXPECT_EQ(sensor_->GetLastResult(), c.expected);
  const bool kept = c.gain == 0;
  const std::int32_t gain = kept ? kGainBefore : c.gain;
  const std::int32_t brightness = kept ? kBrightnessBefore : c.brightness;
  EXPECT_EQ(sensor_->Gain(), gain);
  EXPECT_EQ(sensor_->Brightness(), brightness);
  EXPECT_EQ(sensor_->GetOption(0), 1);
  EXPECT_FALSE(sensor_->LockedFlag());
  if (!c.unplugged) {
    // The reopen's set-up sent the pair to the sensor, and the capture switch is off.
    const auto state = State();
    EXPECT_EQ(state.registers[kRegGain], gain == 2 ? 30 : 60);
    EXPECT_EQ((state.registers[kRegExposureHigh] << 8) | state.registers[kRegExposureLow],
              ExposureFor(gain, brightness));
    EXPECT_FALSE(state.captureOn);
    const auto trace = Trace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "req 17 v0");
  }

  // Once the fault is gone the same object calibrates as usual, and what it keeps reaches the
  // sensor at the next open.
  Model([](sim::SimModel& m) { m.ClearFaults(); });
  HoldLockElsewhere(false);
  if (c.unplugged) {
    sim_.PlugFinger(0);
  }
  ASSERT_EQ(sensor_->Reopen(), kResultOk);
  const auto state = State();
  EXPECT_EQ(state.registers[kRegGain], gain == 2 ? 30 : 60);
  EXPECT_EQ((state.registers[kRegExposureHigh] << 8) | state.registers[kRegExposureLow],
            ExposureFor(gain, brightness));
  EXPECT_EQ(sensor_->AutoExposure(), kResultOk);
}

const FailureCase kFailureCases[] = {
    {"LockHeldElsewhere", [](AutoExposureFailureTest& t) { t.HoldLockElsewhere(true); },
     kResultBusy, 0, 0, false},
    {"Unplugged", [](AutoExposureFailureTest& t) { t.Unplug(); }, kResultFailed, 0, 0, true},
    {"EveryFrameBeginRefused",
     [](AutoExposureFailureTest& t) { t.Refuse(sim::SimKind::kVendor, ReqFrameBegin, 0); },
     kResultNoDevice, 0, 0, false},
    {"EveryChunkRefused",
     [](AutoExposureFailureTest& t) { t.Refuse(sim::SimKind::kReadPipe, 0, 0); }, kResultNoDevice,
     0, 0, false},
    // Only one frame arrives; its step is the peak of its pass and the other pass measured
    // nothing, so the choice is that step.
    {"OnlyGainTwoBrightness30Measured", [](AutoExposureFailureTest& t) { t.AllFramesButOne(4); },
     kResultOk, 2, 30, false},
    {"OnlyGainOneBrightness50Measured",
     [](AutoExposureFailureTest& t) { t.AllFramesButOne(imaging::kSweepSteps + 6); }, kResultOk, 1,
     50, false},
};

INSTANTIATE_TEST_SUITE_P(Causes, AutoExposureFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AutoExposureTest, StoredChoiceReachesSensorAfterReopen) {
  EXPECT_EQ(sensor_->AutoExposure(), kResultOk);
  // The reopen's set-up wrote the chosen gain and the exposure that follows from the brightness.
  const std::int32_t gain = sensor_->Gain();
  const auto state = State();
  EXPECT_EQ(state.registers[kRegGain], gain == 2 ? 30 : 60);
  const double b = sensor_->Brightness();
  const int e = 300 - (gain == 1 ? static_cast<int>(std::sqrt(b) * 30) : static_cast<int>(b * 3));
  const int written = e < 10 ? 10 : e;
  EXPECT_EQ((state.registers[kRegExposureHigh] << 8) | state.registers[kRegExposureLow], written);
}

// A calibration that measured a step records nothing of its own: the last step that records is
// the final switch-off of the capture, so a host asking afterwards sees its result, not the 3 of
// the null-buffer captures before it. One that measured nothing records its failure last, so
// the host never reads the switch-off's 0 as a calibration that worked.
struct LastResultCase {
  const char* name;
  bool lockElsewhere;
  bool switchRefused;
  std::int32_t returned;
  std::int32_t expected;
};

void PrintTo(const LastResultCase& c, std::ostream* os) {
  *os << c.name;
}

class AutoExposureLastResultTest : public AutoExposureTest,
                                   public ::testing::WithParamInterface<LastResultCase> {};

TEST_P(AutoExposureLastResultTest, IsTheFailureOrElseThatOfTheFinalCaptureSwitch) {
  const LastResultCase& c = GetParam();
  HoldLockElsewhere(c.lockElsewhere);
  if (c.switchRefused) {
    Refuse(sim::SimKind::kVendor, ReqCaptureSwitch, 0);
  }
  ClearLog();
  EXPECT_EQ(sensor_->AutoExposure(), c.returned);
  EXPECT_EQ(sensor_->GetLastResult(), c.expected);
  const auto trace = Trace();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), c.switchRefused ? "req 17 v0!" : "req 17 v0");
}

const LastResultCase kLastResultCases[] = {
    {"Finger", false, false, kResultOk, kResultOk},
    {"FingerSwitchRefused", false, true, kResultOk, kResultFailed},
    {"LockHeldElsewhere", true, false, kResultBusy, kResultBusy},
    {"LockHeldElsewhereSwitchRefused", true, true, kResultBusy, kResultBusy},
};

INSTANTIATE_TEST_SUITE_P(Cases, AutoExposureLastResultTest, ::testing::ValuesIn(kLastResultCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fpsensor::testing
