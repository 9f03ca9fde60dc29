// Every host operation with the finger monitor's poll held by a driver that cannot cancel: the
// suspend or the stop that meets the poll gives the object's channel up, and nothing may then
// use a null channel, wait for the poll again or hang. Once the held request has ended the
// object takes its channel back and works as before, without the host calling Open.
//
// Each wait for a device request is bounded: an operation that does not return within kHangBound
// is reported, the held requests are let go so the run can go on, and if even that does not free
// it the process ends with a message.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../sensor/bounded_call.h"
#include "../sensor/sensor_fixture.h"
#include "fault_cases.h"
#include "platform/clock.h"

namespace fpsensor::testing {
namespace {

using namespace std::chrono_literals;
using sim::SimKind;
using sim::SimModel;

constexpr auto kBound = 10s;     // for the test's own waits; only reached when something is wrong
constexpr auto kHangBound = 8s;  // far beyond the suspend's and the stop's own limits

class GiveUpTest : public SensorTest {
 protected:
  void SetUp() override {
    platform::InstallClock(&clock_);
    sim_.PlugFinger(0);
    sim_.SetCancelsIgnored(true);
  }
  void TearDown() override {
    ReleaseAndDrain();
    platform::InstallClock(nullptr);
  }

  // An opened device with the monitor running, as every case starts.
  void Start(SensorDevice& s) {
    ASSERT_EQ(s.Open(0, 0), kResultOk);
    ASSERT_EQ(s.MonitorFinger(1, nullptr, 0), kResultOk);
  }

  // Holds the monitor's next poll (opening the device and starting the monitor if need be) and
  // waits until it is held.
  void HoldPoll(SensorDevice& s) {
    if (!s.IsOpened() || !s.HasChannel()) {
      ASSERT_EQ(s.Open(0, 0), kResultOk);
    }
    if (!s.MonitorRunning()) {
      ASSERT_EQ(s.MonitorFinger(1, nullptr, 0), kResultOk);
    }
    const std::size_t before = sim_.port().StalledRequests();
    Model([](SimModel& m) { m.StallNth(0, SimKind::kVendor, ReqFingerState, 1); });
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (sim_.port().StalledRequests() == before) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the poll was never held";
      std::this_thread::sleep_for(2ms);
    }
  }

  // Leaves s with its channel given up to a held poll, SetGain having met it (or, when the
  // channel is given up already, simply failed) and recorded 2 last.
  void GiveUp(SensorDevice& s) {
    if (!s.ChannelGivenUp()) {
      HoldPoll(s);
    }
    ASSERT_EQ(Bounded("SetGain", [&] { return s.SetGain(2); }), kResultFailed);
    ASSERT_TRUE(s.ChannelGivenUp());
    ASSERT_FALSE(s.HasChannel());
  }

  // Lets every held request go and waits until no poll of s is still inside the driver.
  void Release(const SensorDevice& s) {
    Model([](SimModel& m) { m.ReleaseStalls(); });
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (s.GivenUpPollPending() || sim_.port().StalledRequests() != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the held poll never came back";
      std::this_thread::sleep_for(2ms);
    }
  }

  // With every object gone: the threads left inside a poll let go of their channels.
  void ReleaseAndDrain() {
    Model([](SimModel& m) { m.ReleaseStalls(); });
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (OpenHandles() != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
  }

  // Runs op within kHangBound, as the file's comment says.
  template <typename Op>
  std::int32_t Bounded(const std::string& what, Op op) {
    return BoundedCall(
        what, kHangBound, [&] { Model([](SimModel& m) { m.ReleaseStalls(); }); }, op);
  }

  // Each operation's result on an opened device with the monitor running and nothing held.
  std::vector<std::int32_t> CleanResults(const std::vector<OpCase>& ops) {
    std::vector<std::int32_t> clean;
    for (const OpCase& op : ops) {
      SensorPtr s = MakeSensor();
      Start(*s);
      clean.push_back(op.run(*s));
      EXPECT_TRUE(op.codes.count(clean.back()) != 0)
          << op.name << " gives " << clean.back() << " without faults";
    }
    return clean;
  }

  static std::int32_t Expected(std::int32_t code, std::int32_t clean) {
    return code == kClean ? clean : code;
  }

  TickingClock clock_;
};

// Each operation meets the held poll on an object of its own; once the poll has returned, the
// same operation works as without faults, and so does a capture, with no Open in between unless
// the operation closed the device itself.
TEST_F(GiveUpTest, EveryOperationMeetsTheHeldPollAndWorksOnceItReturns) {
  const std::vector<OpCase> ops = Operations();
  const std::vector<std::int32_t> clean = CleanResults(ops);
  std::int32_t capture = 0;
  {
    SensorPtr s = MakeSensor();
    Start(*s);
    capture = s->GetImage(OpImage());
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const OpCase& op = ops[i];
    SCOPED_TRACE(op.name);
    SensorPtr owner = MakeSensor();
    SensorDevice& s = *owner;
    Start(s);
    HoldPoll(s);
    const std::int32_t r = Bounded(op.name, [&] { return op.run(s); });
    EXPECT_EQ(r, Expected(op.held, clean[i])) << op.name << " meeting the held poll";
    const bool givenUp = s.ChannelGivenUp();

    Release(s);
    const std::size_t opens = Count(0, SimKind::kOpen);
    if (!s.IsOpened()) {
      EXPECT_FALSE(givenUp) << "a channel given up is never taken back after a Close";
      ASSERT_EQ(s.Open(0, 0), kResultOk);
    }
    if (!s.MonitorRunning()) {
      ASSERT_EQ(s.MonitorFinger(1, nullptr, 0), kResultOk);
    }
    EXPECT_EQ(Bounded("GetImage", [&] { return s.GetImage(OpImage()); }), capture)
        << "a capture after " << op.name;
    EXPECT_EQ(Bounded(op.name, [&] { return op.run(s); }), clean[i])
        << op.name << " once the held poll has returned";
    if (givenUp) {
      EXPECT_TRUE(s.HasChannel());
      EXPECT_FALSE(s.ChannelGivenUp());
      EXPECT_EQ(Count(0, SimKind::kOpen), opens) << "the channel came back without an Open";
    }
    Bounded("DestroyISensor", [&] {
      owner.reset();
      return 0;
    });
  }
}

// One object keeps its channel given up while every operation runs on it in turn; an operation
// that makes a fresh channel (Open, Reopen, the scan, the calibration's reopen) or closes the
// device is followed by a new give-up before the next one.
TEST_F(GiveUpTest, EveryOperationWhileTheChannelIsGivenUp) {
  const std::vector<OpCase> ops = Operations();
  const std::vector<std::int32_t> clean = CleanResults(ops);
  SensorPtr owner = MakeSensor();
  SensorDevice& s = *owner;
  Start(s);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const OpCase& op = ops[i];
    SCOPED_TRACE(op.name);
    GiveUp(s);
    const std::int32_t r = Bounded(op.name, [&] { return op.run(s); });
    EXPECT_EQ(r, Expected(op.givenUp, clean[i])) << op.name << " with the channel given up";
  }
  Bounded("DestroyISensor", [&] {
    owner.reset();
    return 0;
  });
}

// Destruction meeting the held poll, and after a suspend gave the channel up: it returns, and the
// device file is closed once the poll has returned.
TEST_F(GiveUpTest, DestructionReturnsAndTheChannelIsClosedLater) {
  for (const bool givenUpFirst : {false, true}) {
    SCOPED_TRACE(givenUpFirst ? "after a give-up" : "meeting the held poll");
    SensorPtr owner = MakeSensor();
    Start(*owner);
    if (givenUpFirst) {
      GiveUp(*owner);
    } else {
      HoldPoll(*owner);
    }
    Bounded("DestroyISensor", [&] {
      owner.reset();
      return 0;
    });
    ReleaseAndDrain();
    EXPECT_EQ(OpenHandles(), 0u);
  }
}

}  // namespace
}  // namespace fpsensor::testing
