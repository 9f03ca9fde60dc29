// A timed capture comes back within its time-out and a little grace whatever the driver holds,
// on the real clock, and the object works as before once the driver lets go.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sensor_fixture.h"

namespace fpsensor::testing {
namespace {

using sim::SimKind;

class HeldRequestTest : public SensorTest {
 protected:
  // The finger is on the sensor and the device open before any request is held, so a failing
  // capture comes from the stall alone.
  void SetUp() override {
    sim_.PlugFinger(0, true);
    sensor_ = MakeSensor();
    ASSERT_EQ(sensor_->Open(0, 0), kResultOk);
    ASSERT_EQ(sensor_->SetGain(2), kResultOk);
    ASSERT_EQ(sensor_->SetBrightness(50), kResultOk);
  }

  SensorPtr sensor_;
  std::vector<std::uint8_t> image_ = std::vector<std::uint8_t>(kImageSize, 0);
};

TEST_F(HeldRequestTest, TimedCaptureEndsWithinItsTimeOutWhateverTheDriverHolds) {
  struct Case {
    const char* name;
    SimKind kind;
    std::uint8_t request;
    std::int32_t result;
  };
  // The result tells how far the capture got: a held lock or switch gives kResultFailed, a held
  // question runs out the time-out, and a held pipe read counts as a lost device.
  const Case cases[] = {
      {"every pipe read", SimKind::kReadPipe, 0, kResultNoDevice},
      {"every finger question", SimKind::kVendor, ReqFingerState, kResultTimeout},
      {"every capture switch", SimKind::kVendor, ReqCaptureSwitch, kResultFailed},
      {"the lock", SimKind::kLock, 0, kResultFailed},
  };
  constexpr std::uint32_t kTimeoutMs = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model([&](sim::SimModel& m) { m.StallNth(0, c.kind, c.request, 0); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sensor_->GetImageEx(image_.data(), kTimeoutMs, nullptr), c.result);
    const auto took = std::chrono::steady_clock::now() - start;
    // 400 ms of time-out plus 500 ms of grace: the call must return in under 900 ms.
    EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs + 500));
    // The capture may not leave a request behind in the port.
    EXPECT_EQ(sim_.port().StalledRequests(), 0u);

    // The same object is used again without reopening, so the stall must not have cost it its
    // channel.
    Model([](sim::SimModel& m) { m.ClearFaults(); });
    EXPECT_EQ(sensor_->GetImageEx(image_.data(), kTimeoutMs, nullptr), kResultOk);
  }
}

}  // namespace
}  // namespace fpsensor::testing
