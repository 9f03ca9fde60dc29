// Requests that the emulated device holds unanswered (it NAKs them): a cancel from another
// thread, the thread's request deadline and a Close each end them long before the port's own
// limits, and the sensor object keeps working while its monitor's poll is held. The port's own
// limits stay at their defaults here, so a request that is not ended early takes a second or two.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "platform/driver_errors.h"
#include "platform/driver_port.h"
#include "platform/posix/usb_devices.h"
#include "platform/thread.h"
#include "sim/sim_driver_port.h"
#include "tests/sensor/sensor_fixture.h"
#include "tests/usb_linux/bus_fixture.h"
#include "usb/driver_contract.h"

namespace fpsensor::testing {
namespace {

using namespace std::chrono_literals;
using platform::DriverHandle;
using platform::kInvalidDriverHandle;
using sim::SimKind;
using Clock = std::chrono::steady_clock;

// Far below every port limit (1 s for control transfers, 2 s for bulk reads) and far above what
// an ended request takes (a few milliseconds), so it tells the two apart even on a loaded machine.
constexpr auto kPrompt = 300ms;
constexpr auto kSettle = 3s;  // how long a test waits for the device to hold a request

class HeldRequestTest : public LibusbPortTest {
 protected:
  void SetUp() override {
    LibusbPortTest::SetUp();
    platform::SetUsbTimeLimits(platform::kDefaultUsbTimeLimits);
  }
  void TearDown() override {
    platform::SetUsbSubmitHook(nullptr);
    Bus().With([](sim::SimModel& model) { model.ClearFaults(); });
    LibusbPortTest::TearDown();
  }

  static bool HeldAtLeast(std::size_t n) {
    const auto until = Clock::now() + kSettle;
    while (Bus().HeldUrbs() < n) {
      if (Clock::now() >= until) {
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// One Control on a thread of its own, for a test to cancel or close under it.
class RequestThread {
 public:
  explicit RequestThread(std::function<bool()> call)
      : thread_([this, call = std::move(call)] {
          id_.store(platform::CurrentThreadId());
          ok_ = call();
          error_ = platform::SystemDriverPort().LastError();
          ended_ = Clock::now();
          done_.store(true);
        }) {}
  ~RequestThread() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  RequestThread(const RequestThread&) = delete;
  RequestThread& operator=(const RequestThread&) = delete;

  platform::ThreadId Id() const {
    while (id_.load() == 0) {
      std::this_thread::yield();
    }
    return id_.load();
  }
  bool Done() const { return done_.load(); }
  void Join() { thread_.join(); }
  // After Join.
  bool Ok() const { return ok_; }
  std::uint32_t Error() const { return error_; }
  Clock::time_point Ended() const { return ended_; }

 private:
  std::atomic<platform::ThreadId> id_{0};
  std::atomic<bool> done_{false};
  bool ok_ = false;
  std::uint32_t error_ = 0;
  Clock::time_point ended_;
  std::thread thread_;
};

// The requests of each kind the port makes, on one handle.
struct RequestKind {
  const char* what;
  SimKind kind;
  std::uint8_t request;  // for kVendor
  std::function<bool(DriverHandle)> call;
};

bool FingerQuestion(DriverHandle handle) {
  const std::uint8_t block[10] = {kDirIn, kRequestTypeVendor, 0, 0, ReqFingerState, 0, 1, 0, 0, 0};
  std::uint8_t answer[4] = {};
  return platform::SystemDriverPort().Control(handle, IoctlVendorRequest, block, sizeof block,
                                              answer, sizeof answer);
}

bool RegisterWrite(DriverHandle handle) {
  const std::uint8_t block[10] = {kDirOut, kRequestTypeVendor, 0, 0, ReqRegisterWrite, 0, 17,
                                  0,       kRegGain,           0};
  std::uint8_t value[1] = {60};
  return platform::SystemDriverPort().Control(handle, IoctlVendorRequest, block, sizeof block,
                                              value, sizeof value);
}

bool Descriptor(DriverHandle handle) {
  std::uint8_t descriptor[kDeviceDescriptorSize] = {};
  return platform::SystemDriverPort().Control(handle, IoctlGetDeviceDescriptor, nullptr, 0,
                                              descriptor, sizeof descriptor);
}

bool PipeRead(DriverHandle handle) {
  const std::uint32_t pipe = 0;
  std::vector<std::uint8_t> chunk(kMaxPipeRead);
  return platform::SystemDriverPort().Control(handle, IoctlReadPipe, &pipe, sizeof pipe,
                                              chunk.data(),
                                              static_cast<std::uint32_t>(chunk.size()));
}

const RequestKind kRequestKinds[] = {
    {"finger question", SimKind::kVendor, ReqFingerState, FingerQuestion},
    {"register write", SimKind::kVendor, ReqRegisterWrite, RegisterWrite},
    {"descriptor", SimKind::kDescriptor, 0, Descriptor},
    {"pipe read", SimKind::kReadPipe, 0, PipeRead},
};

void StallEvery(SimKind kind, std::uint8_t request) {
  Bus().With([&](sim::SimModel& model) { model.StallNth(0, kind, request, 0); });
}

// --- The port -----------------------------------------------------------------------------------

TEST_F(HeldRequestTest, CancelEndsTheHeldRequestOfThatThreadOnly) {
  for (const RequestKind& k : kRequestKinds) {
    SCOPED_TRACE(k.what);
    Bus().Reset();
    const DriverHandle handle = Port().Open(PathOf(0).c_str());
    ASSERT_NE(handle, kInvalidDriverHandle);
    StallEvery(k.kind, k.request);
    RequestThread first([&] { return k.call(handle); });
    RequestThread second([&] { return k.call(handle); });
    ASSERT_TRUE(HeldAtLeast(2));

    const auto cancelled = Clock::now();
    Port().CancelRequestsOf(first.Id());
    first.Join();
    EXPECT_FALSE(first.Ok());
    EXPECT_EQ(first.Error(), platform::kPortErrorOperationAborted);
    EXPECT_LT(first.Ended() - cancelled, kPrompt);
    EXPECT_FALSE(second.Done());  // the other thread's request is still held
    EXPECT_EQ(Bus().HeldUrbs(), 1u);

    Port().CancelRequestsOf(second.Id());
    second.Join();
    EXPECT_FALSE(second.Ok());
    EXPECT_EQ(second.Error(), platform::kPortErrorOperationAborted);
    EXPECT_EQ(Bus().HeldUrbs(), 0u);

    // The handle works on once the device answers again.
    Bus().With([](sim::SimModel& model) { model.ClearFaults(); });
    EXPECT_TRUE(k.kind == SimKind::kReadPipe ? Descriptor(handle) : k.call(handle));
    Port().Close(handle);
  }
}

// A request counts as issued once its Control has begun: a cancel in the moment before its
// transfer is submitted still ends it. A cancel of a thread in no request is not kept.
TEST_F(HeldRequestTest, CancelBeforeTheTransferIsSubmittedIsNotLost) {
  const DriverHandle handle = Port().Open(PathOf(0).c_str());
  ASSERT_NE(handle, kInvalidDriverHandle);
  StallEvery(SimKind::kVendor, ReqFingerState);
  platform::SetUsbSubmitHook(
      [] { platform::SystemDriverPort().CancelRequestsOf(platform::CurrentThreadId()); });
  const auto start = Clock::now();
  EXPECT_FALSE(FingerQuestion(handle));
  EXPECT_EQ(Port().LastError(), platform::kPortErrorOperationAborted);
  EXPECT_LT(Clock::now() - start, kPrompt);
  platform::SetUsbSubmitHook(nullptr);
  EXPECT_EQ(Bus().HeldUrbs(), 0u);

  Bus().With([](sim::SimModel& model) { model.ClearFaults(); });
  Port().CancelRequestsOf(platform::CurrentThreadId());
  EXPECT_TRUE(FingerQuestion(handle));
  Port().Close(handle);
}

TEST_F(HeldRequestTest, RequestDeadlineBoundsATransferBelowThePortsLimit) {
  struct Case {
    const char* what;
    const RequestKind& kind;
    std::uint32_t deadlineMs;
    std::chrono::milliseconds atLeast;
  };
  const Case cases[] = {
      {"finger question", kRequestKinds[0], 150, 130ms},
      {"pipe read", kRequestKinds[3], 150, 130ms},
      {"a passed deadline still gives the late grace", kRequestKinds[0], 0,
       std::chrono::milliseconds(platform::kLateRequestMs - 10)},
  };
  const DriverHandle handle = Port().Open(PathOf(0).c_str());
  ASSERT_NE(handle, kInvalidDriverHandle);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StallEvery(c.kind.kind, c.kind.request);
    const auto start = Clock::now();
    {
      const platform::RequestDeadline deadline(c.deadlineMs);
      EXPECT_FALSE(c.kind.call(handle));
      EXPECT_EQ(Port().LastError(), platform::kPortErrorSemTimeout);
    }
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, std::chrono::milliseconds(c.deadlineMs) + kPrompt);
    EXPECT_EQ(Bus().HeldUrbs(), 0u);
    Bus().With([](sim::SimModel& model) { model.ClearFaults(); });
  }
  // Past its deadline a request to a device that answers still goes through.
  const platform::RequestDeadline passed(0);
  EXPECT_TRUE(FingerQuestion(handle));
  Port().Close(handle);
}

// The handle holds the lock: once Close has returned, the device is closed and its lock free.
TEST_F(HeldRequestTest, CloseEndsAnotherThreadsTransferAndClosesTheDevice) {
  const DriverHandle handle = Port().Open(PathOf(0).c_str());
  const DriverHandle other = Port().Open(PathOf(0).c_str());
  ASSERT_NE(handle, kInvalidDriverHandle);
  ASSERT_NE(other, kInvalidDriverHandle);
  ASSERT_TRUE(Port().Control(handle, IoctlLockDevice, nullptr, 0, nullptr, 0));
  StallEvery(SimKind::kReadPipe, 0);
  RequestThread reader([&] { return PipeRead(handle); });
  ASSERT_TRUE(HeldAtLeast(1));
  const auto closing = Clock::now();
  Port().Close(handle);
  EXPECT_TRUE(Port().Control(other, IoctlLockDevice, nullptr, 0, nullptr, 0));
  reader.Join();
  EXPECT_FALSE(reader.Ok());
  EXPECT_EQ(reader.Error(), platform::kPortErrorOperationAborted);
  EXPECT_LT(reader.Ended() - closing, kPrompt);
  EXPECT_EQ(Bus().HeldUrbs(), 0u);
  EXPECT_FALSE(Descriptor(handle));
  EXPECT_EQ(Port().LastError(), platform::kPortErrorInvalidHandle);
  Port().Close(other);
}

// --- The sensor object ------------------------------------------------------------------------

struct HostOperation {
  const char* name;
  std::function<bool(SensorDevice&)> run;  // true when it gave what it should
};

const HostOperation kSuspendingOperations[] = {
    {"GetImage",
     [](SensorDevice& s) {
       std::vector<std::uint8_t> image(kImageSize);
       return s.GetImage(image.data()) == kResultOk;
     }},
    {"SetBrightness", [](SensorDevice& s) { return s.SetBrightness(40) == kResultOk; }},
    {"ReadString",
     [](SensorDevice& s) {
       char text[52] = {};
       return s.ReadString(2, 15, text) == kResultOk;
     }},
    {"WriteString", [](SensorDevice& s) { return s.WriteString(2, 0, "held") == kResultOk; }},
    {"PrepareSensor", [](SensorDevice& s) { return s.PrepareSensor() == kResultOk; }},
    {"EnumerateDevices",
     [](SensorDevice& s) {
       std::int32_t count = 0;
       DeviceEntry* list = nullptr;
       return s.EnumerateDevices(&count, &list) == kResultOk && count == 3 && list != nullptr;
     }},
};

class HeldPollTest : public HeldRequestTest, public ::testing::WithParamInterface<HostOperation> {};

// Every finger-state poll of the monitor is held until libusb's limit (1 s), longer than a
// suspend waits for the poll (600 ms): the suspend cancels the poll, and the operation and every
// later one go on with the object's channel.
TEST_P(HeldPollTest, HeldMonitorPollCostsTheObjectNothing) {
  ScopedSettingsDirectory settings;
  SensorPtr sensor = MakeSensor();
  ASSERT_EQ(sensor->Open(0, 0), kResultOk);
  ASSERT_EQ(sensor->SetOption(0, 0), kResultOk);  // no finger wait: the pattern has no finger
  StallEvery(SimKind::kVendor, ReqFingerState);
  ASSERT_EQ(sensor->MonitorFinger(1, nullptr, 0), kResultOk);
  ASSERT_TRUE(HeldAtLeast(1));

  EXPECT_TRUE(GetParam().run(*sensor));
  EXPECT_TRUE(sensor->HasChannel());
  ASSERT_TRUE(HeldAtLeast(1));  // the monitor polls on, and is held again
  EXPECT_EQ(sensor->SetBrightness(60), kResultOk);
  EXPECT_TRUE(sensor->HasChannel());
  EXPECT_TRUE(sensor->MonitorRunning());

  Bus().With([](sim::SimModel& model) { model.ClearFaults(); });
  EXPECT_EQ(sensor->MonitorFinger(0, nullptr, 0), kResultOk);
  std::vector<std::uint8_t> image(kImageSize);
  EXPECT_EQ(sensor->GetImage(image.data()), kResultOk);
}

INSTANTIATE_TEST_SUITE_P(Operations, HeldPollTest, ::testing::ValuesIn(kSuspendingOperations),
                         [](const auto& info) { return std::string(info.param.name); });

// A timed capture of 2 s comes back within 2.5 s whatever the device holds, and the object
// captures again once the device answers. What the device holds starts late in the capture, when
// a request bounded only by the port's own limit (1 s, 2 s) would end well past the time-out.
TEST_F(HeldRequestTest, TimedCaptureEndsWithinItsTimeOutWhateverTheDeviceHolds) {
  sim::FingerSource& finger = sim::SharedFingerSource();
  Bus().With([&](sim::SimModel& model) { model.SetFrameSource(0, &finger); });
  ScopedSettingsDirectory settings;
  SensorPtr sensor = MakeSensor();
  ASSERT_EQ(sensor->Open(0, 0), kResultOk);
  ASSERT_EQ(sensor->SetGain(2), kResultOk);
  ASSERT_EQ(sensor->SetBrightness(50), kResultOk);

  const auto holdEveryPipeRead = [](sim::SimModel& model) {
    model.StallNth(0, SimKind::kReadPipe, 0, 0);
  };
  const auto holdEverything = [](sim::SimModel& model) {
    model.StallNth(0, SimKind::kReadPipe, 0, 0);
    model.StallNth(0, SimKind::kDescriptor, 0, 0);
    for (const std::uint8_t request :
         {ReqFrameBegin, ReqFrameEnd, ReqPrepare, ReqCaptureSwitch, ReqFingerState,
          ReqRegisterWrite, ReqStringRead, ReqStringWrite, ReqReadWordPairA, ReqWriteWordPair,
          ReqReadWordPairB, ReqWriteFlags, ReqFrameTag}) {
      model.StallNth(0, SimKind::kVendor, request, 0);
    }
  };
  const auto fingerOn = [](sim::SimModel& model) { model.SetFinger(0, true); };
  struct Case {
    const char* what;
    std::function<void(sim::SimModel&)> atStart;
    std::function<void(sim::SimModel&)> late;
    std::int32_t result;
  };
  const Case cases[] = {
      {"every pipe read, the finger coming late", holdEveryPipeRead, fingerOn, kResultNoDevice},
      {"every request, from late in the finger wait", nullptr, holdEverything, kResultTimeout},
  };
  constexpr std::uint32_t kTimeoutMs = 2000;
  constexpr auto kLate = 1800ms;
  std::vector<std::uint8_t> image(kImageSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bus().With([&](sim::SimModel& model) {
      model.SetFinger(0, false);
      if (c.atStart) {
        c.atStart(model);
      }
    });
    const auto start = Clock::now();
    std::thread later([&] {
      std::this_thread::sleep_until(start + kLate);
      Bus().With(c.late);
    });
    EXPECT_EQ(sensor->GetImageEx(image.data(), kTimeoutMs, nullptr), c.result);
    EXPECT_LT(Clock::now() - start, 2500ms);
    later.join();
    Bus().With([](sim::SimModel& model) {
      model.ClearFaults();
      model.SetFinger(0, true);
    });
    EXPECT_EQ(sensor->GetImageEx(image.data(), kTimeoutMs, nullptr), kResultOk);
  }
}

}  // namespace
}  // namespace fpsensor::testing
