// The finger monitor runs a real thread; these tests wait on what it does (messages posted,
// requests logged by the simulator) with generous bounds, never on how long it sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../sensor/bounded_call.h"
#include "platform/profile.h"
#include "platform/thread.h"
#include "sensor/sensor_device.h"
#include "sim/sim_driver_port.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fpsensor::testing {
namespace {

using namespace std::chrono_literals;
using sim::SimKind;
using sim::SimModel;

constexpr auto kBound = 10s;  // only ever reached when something is wrong

struct Message {
  std::uint32_t number;
  std::uintptr_t first;
  std::intptr_t second;
};

// Collects the monitor's messages, whatever thread they arrive on.
class Inbox {
 public:
  void Add(const Message& m) {
    std::lock_guard<std::mutex> hold(mutex_);
    messages_.push_back(m);
    changed_.notify_all();
  }
  // Waits until at least n messages arrived; returns them all.
  std::vector<Message> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, kBound, [&] { return messages_.size() >= n; });
    return messages_;
  }
  std::vector<Message> Now() {
    std::lock_guard<std::mutex> hold(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
};

#ifdef _WIN32
// A hidden window on a thread of its own, whose messages land in an inbox.
class TestWindow {
 public:
  TestWindow() {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> hold(mutex_);
    ready_.wait(hold, [&] { return hwnd_ != nullptr; });
  }
  ~TestWindow() {
    PostMessageA(hwnd_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  SensorWindow window() const { return hwnd_; }
  Inbox& inbox() { return inbox_; }

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (msg == kFingerMessage && self != nullptr) {
      self->inbox_.Add({msg, static_cast<std::uintptr_t>(w), static_cast<std::intptr_t>(l)});
      return 0;
    }
    if (msg == WM_CLOSE) {
      DestroyWindow(hwnd);
      return 0;
    }
    if (msg == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcA(hwnd, msg, w, l);
  }
  void Run() {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = &Proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "FingerMonitorTestWindow";
    RegisterClassA(&wc);
    HWND hwnd = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                wc.hInstance, nullptr);
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    {
      std::lock_guard<std::mutex> hold(mutex_);
      hwnd_ = hwnd;
    }
    ready_.notify_all();
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
      DispatchMessageA(&msg);
    }
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  HWND hwnd_ = nullptr;
  Inbox inbox_;
};
#else
class TestWindow final : public SensorMessageTarget {
 public:
  TestWindow() { target_.messages = this; }
  void Post(std::uint32_t message, std::uintptr_t first, std::intptr_t second) override {
    inbox_.Add({message, first, second});
  }
  SensorWindow window() { return &target_; }
  Inbox& inbox() { return inbox_; }

 private:
  SensorWindowTarget target_ = {nullptr, nullptr};
  Inbox inbox_;
};
#endif

struct Destroyer {
  void operator()(SensorDevice* s) const { s->Destroy(1); }
};

class FingerMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = std::filesystem::temp_directory_path() /
                ("fpsensor-monitor-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(settings_);
    platform::SetSettingsDirectoryOverride(settings_.string());
    sim_.PlugDefault(0);
    sensor_.reset(new SensorDevice);
  }
  void TearDown() override {
    sensor_.reset();
    platform::ClearSettingsDirectoryOverride();
    std::filesystem::remove_all(settings_);
  }

  void Finger(bool on) {
    sim_.With([on](SimModel& m) { m.State(0).fingerByte = on ? 1 : 0; });
  }
  std::size_t FingerPolls() {
    return sim_.With([](SimModel& m) { return m.Count(0, SimKind::kVendor, ReqFingerState); });
  }
  // Waits until the monitor has polled n more times than now.
  bool WaitForPolls(std::size_t n) {
    const std::size_t target = FingerPolls() + n;
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (FingerPolls() < target) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::intptr_t InfoAddress() const {
    return reinterpret_cast<std::intptr_t>(&sensor_->InformationCopy());
  }

  std::filesystem::path settings_;
  sim::ScopedSimulator sim_;
  std::unique_ptr<SensorDevice, Destroyer> sensor_;
};

TEST_F(FingerMonitorTest, StopWithoutMonitorFails) {
  EXPECT_EQ(sensor_->MonitorFinger(0, nullptr, 0), kResultFailed);
  EXPECT_FALSE(sensor_->MonitorRunning());
}

TEST_F(FingerMonitorTest, ReportsChangesOnly) {
  TestWindow window;
  ASSERT_EQ(sensor_->Open(0, 0), kResultOk);
  Finger(true);
  ASSERT_EQ(sensor_->MonitorFinger(1, window.window(), 0), kResultOk);
  auto got = window.inbox().WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].number, kFingerMessage);
  EXPECT_EQ(got[0].first, 1u);
  EXPECT_EQ(got[0].second, InfoAddress());

  // While the finger stays, polls go on and nothing is posted.
  ASSERT_TRUE(WaitForPolls(3));
  EXPECT_EQ(window.inbox().Now().size(), 1u);

  Finger(false);
  got = window.inbox().WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].first, 0u);
  EXPECT_EQ(sensor_->MonitorFinger(0, nullptr, 0), kResultOk);
  EXPECT_FALSE(sensor_->MonitorRunning());
}

TEST_F(FingerMonitorTest, RefusedPollCountsAsNoFinger) {
  TestWindow window;
  ASSERT_EQ(sensor_->Open(0, 0), kResultOk);
  Finger(true);
  ASSERT_EQ(sensor_->MonitorFinger(1, window.window(), 0), kResultOk);
  ASSERT_EQ(window.inbox().WaitFor(1).size(), 1u);
  sim_.With([](SimModel& m) { m.RefuseNth(0, SimKind::kVendor, ReqFingerState, 0); });
  const auto got = window.inbox().WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].first, 0u);
}

TEST_F(FingerMonitorTest, SecondStartKeepsThreadAndMovesWindow) {
  TestWindow first;
  TestWindow second;
  ASSERT_EQ(sensor_->Open(0, 0), kResultOk);
  ASSERT_EQ(sensor_->MonitorFinger(1, first.window(), 0), kResultOk);
  ASSERT_TRUE(WaitForPolls(1));
  ASSERT_EQ(sensor_->MonitorFinger(1, second.window(), 0), kResultOk);
  ASSERT_TRUE(WaitForPolls(2));  // the new window is in use from the next poll on
  Finger(true);
  // The same thread goes on: its last state was no finger, so exactly one report of 1.
  const auto got = second.inbox().WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 1u);
  EXPECT_TRUE(first.inbox().Now().empty());
}

// Operations that suspend the monitor must see no finger-state request between taking the lock
// and releasing it.
TEST_F(FingerMonitorTest, NoPollInsideLockedOperations) {
  TestWindow window;
  ASSERT_EQ(sensor_->Open(0, 0), kResultOk);
  ASSERT_EQ(sensor_->MonitorFinger(1, window.window(), 0), kResultOk);
  ASSERT_TRUE(WaitForPolls(1));
  sim_.With([](SimModel& m) { m.ClearLog(); });
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(sensor_->SetBrightness(static_cast<std::uint32_t>(i)), kResultOk);
    ASSERT_EQ(sensor_->SetGain(1 + i % 2), kResultOk);
  }
  ASSERT_TRUE(WaitForPolls(1));  // the monitor is alive afterwards
  const auto log = sim_.With([](SimModel& m) {
    std::vector<sim::TrafficEntry> out;
    for (std::size_t i = 0; i < m.LogSize(); ++i) {
      out.push_back(m.LogEntry(i));
    }
    return out;
  });
  bool inside = false;
  std::size_t locked = 0;
  for (const auto& e : log) {
    if (e.kind == SimKind::kLock) {
      inside = true;
      ++locked;
    } else if (e.kind == SimKind::kUnlock) {
      inside = false;
    } else if (inside) {
      EXPECT_FALSE(e.kind == SimKind::kVendor && e.request == ReqFingerState)
          << "finger poll inside a locked operation";
    }
  }
  EXPECT_EQ(locked, 80u);
}

// The device scan closes and opens the channel's device file: the monitor must not poll it
// meanwhile, even while one of the scan's requests takes a while.
TEST_F(FingerMonitorTest, NoPollDuringTheDeviceScan) {
  TestWindow window;
  ASSERT_EQ(sensor_->Open(0, 0), kResultOk);
  ASSERT_EQ(sensor_->MonitorFinger(1, window.window(), 0), kResultOk);
  ASSERT_TRUE(WaitForPolls(1));
  sim_.With([](SimModel& m) {
    m.ClearLog();
    m.StallNth(0, SimKind::kDescriptor, 0, 1);  // the scan's first look at device 0
  });
  std::thread release([&] {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (sim_.port().StalledRequests() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(300ms);  // three poll intervals
    sim_.With([](SimModel& m) { m.ReleaseStalls(); });
  });
  std::int32_t count = 0;
  DeviceEntry* list = nullptr;
  EXPECT_EQ(sensor_->EnumerateDevices(&count, &list), kResultOk);
  release.join();
  EXPECT_EQ(count, 1);
  const auto log = sim_.With([](SimModel& m) {
    std::vector<sim::TrafficEntry> out;
    for (std::size_t i = 0; i < m.LogSize(); ++i) {
      out.push_back(m.LogEntry(i));
    }
    return out;
  });
  bool scanned = false;  // the scan ends with its look at the last index
  for (const auto& e : log) {
    if (e.kind == SimKind::kOpen && e.device == kMaxDevices - 1) {
      scanned = true;
      break;
    }
    EXPECT_FALSE(e.kind == SimKind::kVendor && e.request == ReqFingerState)
        << "finger poll during the scan";
  }
  EXPECT_TRUE(scanned);
  EXPECT_TRUE(WaitForPolls(1));  // the monitor goes on afterwards
}

TEST_F(FingerMonitorTest, LockHeldElsewhereLeavesMonitorPosting) {
  TestWindow window;
  ASSERT_EQ(sensor_->Open(0, 0), kResultOk);
  ASSERT_EQ(sensor_->MonitorFinger(1, window.window(), 0), kResultOk);
  sim_.With([](SimModel& m) { m.HoldLockElsewhere(0, true); });
  EXPECT_EQ(sensor_->SetBrightness(40), kResultBusy);
  Finger(true);
  const auto got = window.inbox().WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 1u);
}

TEST_F(FingerMonitorTest, ReopenRestartsAndReportsFingerAgain) {
  TestWindow window;
  ASSERT_EQ(sensor_->Open(0, 0), kResultOk);
  Finger(true);
  ASSERT_EQ(sensor_->MonitorFinger(1, window.window(), 0), kResultOk);
  ASSERT_EQ(window.inbox().WaitFor(1).size(), 1u);
  ASSERT_EQ(sensor_->Reopen(), kResultOk);
  EXPECT_TRUE(sensor_->MonitorRunning());
  // A new thread starts from no finger, so the finger still there is reported once more.
  const auto got = window.inbox().WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].first, 1u);
}

TEST_F(FingerMonitorTest, AfterCloseThreadPollsNothingUntilReopen) {
  TestWindow window;
  ASSERT_EQ(sensor_->Open(0, 0), kResultOk);
  ASSERT_EQ(sensor_->Close(), kResultOk);
  Finger(true);
  ASSERT_EQ(sensor_->MonitorFinger(1, window.window(), 0), kResultOk);
  EXPECT_TRUE(sensor_->MonitorRunning());
  ASSERT_EQ(sensor_->Reopen(), kResultOk);
  EXPECT_TRUE(sensor_->MonitorRunning());
  const auto got = window.inbox().WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 1u);
}

// GetInfo suspends the monitor, then, with no device open, its GetDeviceInfo opens one, which
// stops the monitor while it is held still: the stop must still end the thread.
TEST_F(FingerMonitorTest, StopWhileSuspendedEndsThread) {
  TestWindow window;
  ASSERT_EQ(sensor_->MonitorFinger(1, window.window(), 0), kResultOk);
  SensorInfoEx info = {};
  EXPECT_EQ(sensor_->GetInfo(2, &info), kResultOk);
  EXPECT_FALSE(sensor_->MonitorRunning());
  EXPECT_EQ(sensor_->MonitorFinger(0, nullptr, 0), kResultFailed);  // already stopped
}

TEST_F(FingerMonitorTest, DestroyStopsRunningMonitor) {
  TestWindow window;
  ASSERT_EQ(sensor_->Open(0, 0), kResultOk);
  Finger(true);
  ASSERT_EQ(sensor_->MonitorFinger(1, window.window(), 0), kResultOk);
  ASSERT_EQ(window.inbox().WaitFor(1).size(), 1u);
  sensor_.reset();
  EXPECT_EQ(sim_.With([](SimModel& m) { return m.OpenHandles(); }), 0u);
}

class RefusingStarter final : public platform::ThreadStarter {
 public:
  std::unique_ptr<platform::Thread> Start(platform::ThreadFunction, void*) override {
    return nullptr;
  }
};

TEST_F(FingerMonitorTest, ThreadThatCannotStart) {
  RefusingStarter refusing;
  platform::InstallThreadStarter(&refusing);
  TestWindow window;
  EXPECT_EQ(sensor_->MonitorFinger(1, window.window(), 0), kResultFailed);
  EXPECT_FALSE(sensor_->MonitorRunning());
  platform::InstallThreadStarter(nullptr);
  EXPECT_EQ(sensor_->MonitorFinger(0, nullptr, 0), kResultFailed);
}

// ---------------------------------------------------------------------------------------------
// A poll that stalls in the driver for longer than the stop's limit

constexpr auto kHangBound = 8s;  // far beyond the stop's and the suspend's own limits

struct StallCase {
  const char* name;
  bool cancelHonoured;  // false: the driver keeps the request, the object gives its channel up
};

class StalledPollTest : public FingerMonitorTest, public ::testing::WithParamInterface<StallCase> {
 protected:
  void SetUp() override {
    FingerMonitorTest::SetUp();
    // Without cancellation the driver keeps a request whatever the host does.
    sim_.SetCancelsIgnored(!GetParam().cancelHonoured);
  }
  void TearDown() override {
    sensor_.reset();
    ReleaseAndDrain();
    FingerMonitorTest::TearDown();
  }

  // Starts the monitor and waits until its next poll stalls.
  void StartAndStall(SensorWindow window) {
    ASSERT_EQ(sensor_->Open(0, 0), kResultOk);
    ASSERT_EQ(sensor_->MonitorFinger(1, window, 0), kResultOk);
    ASSERT_TRUE(WaitForPolls(1));
    opens_ = sim_.With([](SimModel& m) { return m.Count(0, SimKind::kOpen); });
    sim_.With([](SimModel& m) { m.StallNth(0, SimKind::kVendor, ReqFingerState, 1); });
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (sim_.port().StalledRequests() == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the poll never stalled";
      std::this_thread::sleep_for(2ms);
    }
  }

  // Runs op within kHangBound; a hang is reported and the stall released.
  template <typename Op>
  auto Bounded(const char* what, Op op) {
    return BoundedCall(
        what, kHangBound, [&] { sim_.With([](SimModel& m) { m.ReleaseStalls(); }); }, op);
  }

  // With the object gone: ends the stall and waits until every handle is closed, so a thread
  // that was left stuck has let go of its channel.
  void ReleaseAndDrain() {
    sim_.With([](SimModel& m) { m.ReleaseStalls(); });
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (sim_.With([](SimModel& m) { return m.OpenHandles(); }) != 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
  }

  // Ends the stall and waits until the poll it held has come back.
  void ReleaseAndWaitForThePoll() {
    sim_.With([](SimModel& m) { m.ReleaseStalls(); });
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (sensor_->GivenUpPollPending() || sim_.port().StalledRequests() != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the held poll never came back";
      std::this_thread::sleep_for(2ms);
    }
  }
  // Device files opened since the poll stalled.
  std::size_t OpensSinceTheStall() {
    return sim_.With([](SimModel& m) { return m.Count(0, SimKind::kOpen); }) - opens_;
  }

  std::size_t opens_ = 0;
};

TEST_P(StalledPollTest, StopAndLaterCallsReturn) {
  TestWindow window;
  StartAndStall(window.window());
  EXPECT_EQ(Bounded("MonitorFinger(0)", [&] { return sensor_->MonitorFinger(0, nullptr, 0); }),
            kResultOk);
  EXPECT_FALSE(sensor_->MonitorRunning());
  EXPECT_EQ(Bounded("Close", [&] { return sensor_->Close(); }), kResultOk);
  EXPECT_EQ(Bounded("Reopen", [&] { return sensor_->Reopen(); }), kResultOk);
  EXPECT_EQ(Bounded("SetBrightness", [&] { return sensor_->SetBrightness(40); }), kResultOk);
  Bounded("DestroyISensor", [&] {
    sensor_.reset();
    return 0;
  });
  ReleaseAndDrain();
  EXPECT_EQ(sim_.With([](SimModel& m) { return m.OpenHandles(); }), 0u);
}

// The stalled poll comes back after the stop returned, with a finger now on the sensor: nothing
// may be posted, and the object it belonged to is already destroyed.
TEST_P(StalledPollTest, LatePollAfterStopPostsNothingAndOutlivesTheObject) {
  TestWindow window;
  StartAndStall(window.window());
  Finger(true);
  ASSERT_EQ(Bounded("MonitorFinger(0)", [&] { return sensor_->MonitorFinger(0, nullptr, 0); }),
            kResultOk);
  Bounded("DestroyISensor", [&] {
    sensor_.reset();
    return 0;
  });
  const std::size_t before = FingerPolls();
  ReleaseAndDrain();
  EXPECT_EQ(sim_.With([](SimModel& m) { return m.OpenHandles(); }), 0u);
  if (!GetParam().cancelHonoured) {
    EXPECT_EQ(FingerPolls(), before + 1) << "the late poll was answered";
  }
  std::this_thread::sleep_for(200ms);  // a message posted late would have arrived by now
  EXPECT_TRUE(window.inbox().Now().empty());
}

// An operation that suspends the monitor while its poll is stalled: with cancellation the poll
// ends and the operation goes on; without it the object gives up the channel and the operation
// fails with 2, after which Reopen brings a fresh channel.
TEST_P(StalledPollTest, SuspendOfAStalledPoll) {
  TestWindow window;
  StartAndStall(window.window());
  const std::int32_t expected = GetParam().cancelHonoured ? kResultOk : kResultFailed;
  EXPECT_EQ(Bounded("SetBrightness", [&] { return sensor_->SetBrightness(40); }), expected);
  EXPECT_EQ(sensor_->HasChannel(), GetParam().cancelHonoured);
  EXPECT_EQ(Bounded("GetWordPairA",
                    [&] {
                      std::uint32_t a = 0;
                      std::uint32_t b = 0;
                      return sensor_->GetWordPairA(&a, &b);
                    }),
            expected);
  EXPECT_EQ(Bounded("Reopen", [&] { return sensor_->Reopen(); }), kResultOk);
  EXPECT_TRUE(sensor_->MonitorRunning());
  sim_.With([](SimModel& m) { m.ReleaseStalls(); });
  Finger(true);
  const auto got = window.inbox().WaitFor(1);  // the restarted monitor reports again
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 1u);
}

// Without cancellation a suspend gives up the channel, for as long as the poll holds it: once it
// has come back the monitor posts again without any call, and the next calls work with the same
// device file, no Open in between.
TEST_P(StalledPollTest, AChannelGivenUpBySuspendComesBackOnceThePollReturns) {
  TestWindow window;
  StartAndStall(window.window());
  const std::int32_t expected = GetParam().cancelHonoured ? kResultOk : kResultFailed;
  EXPECT_EQ(Bounded("SetBrightness", [&] { return sensor_->SetBrightness(40); }), expected);
  EXPECT_EQ(sensor_->ChannelGivenUp(), !GetParam().cancelHonoured);
  ReleaseAndWaitForThePoll();
  Finger(true);
  auto got = window.inbox().WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 1u);

  EXPECT_EQ(sensor_->SetBrightness(50), kResultOk);
  EXPECT_TRUE(sensor_->HasChannel());
  EXPECT_FALSE(sensor_->ChannelGivenUp());
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  EXPECT_EQ(sensor_->GetWordPairA(&a, &b), kResultOk);
  EXPECT_EQ(sensor_->SetGain(2), kResultOk);
  Finger(false);
  got = window.inbox().WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].first, 0u);
  EXPECT_EQ(OpensSinceTheStall(), 0u);
}

const StallCase kStallCases[] = {
    {"Cancelled", true},
    {"CancelIgnored", false},
};

INSTANTIATE_TEST_SUITE_P(Driver, StalledPollTest, ::testing::ValuesIn(kStallCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fpsensor::testing
