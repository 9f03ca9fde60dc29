// Single captures (GetImage), the lock around captures, and drawing into surfaces and windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture_fixture.h"
#include "imaging/image_statistics.h"
#include "test_canvas.h"

namespace fpsensor::testing {
namespace {

using Strings = std::vector<std::string>;
using sim::SimKind;

// Tests that expect no write compare the whole buffer with this value, so image_ has to hold it
// before the capture.
constexpr std::uint8_t kUntouched = 0xAB;

bool AllBytes(const std::vector<std::uint8_t>& image, std::uint8_t value) {
  return std::all_of(image.begin(), image.end(), [&](std::uint8_t b) { return b == value; });
}

// ---------------------------------------------------------------------------------------------
// GetImage

TEST_F(CaptureTest, GetImageConvertsOneFrameUnderTheLock) {
  ASSERT_EQ(Host().GetImage(image_.data()), kResultOk);
  EXPECT_EQ(Host().GetLastResult(), kResultOk);
  EXPECT_GT(imaging::ComputeQuality(kImageWidth, kImageHeight, image_.data()), 60);
  EXPECT_EQ(std::count(image_.begin(), image_.end(), std::uint8_t{255}), 0);
  // One finger question (22), then capture is switched on (17 v1) and off again (17 v0) before the
  // unlock. One frame takes two pipe reads.
  EXPECT_EQ(Trace(), (Strings{"lock", "req 22 v1 n4", "req 17 v1", "req 5 v1", "req 52 v0 n8",
                              "req 3 v1896", "pipe", "pipe", "req 4 v0", "req 17 v0", "unlock"}));
  EXPECT_FALSE(State().captureOn);
  EXPECT_FALSE(sensor_->LockedFlag());
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(CaptureTest, GetImageWithoutFingerWaitAsksNothing) {
  Finger(false);
  // Option 0 set to 0 drops the finger wait, so the capture goes straight to the frame.
  ASSERT_EQ(Host().SetOption(0, 0), kResultOk);
  EXPECT_EQ(Host().GetImage(image_.data()), kResultOk);  // the empty sensor's frame
  EXPECT_EQ(FingerQuestions(), 0u);
  EXPECT_EQ(Frames(), 1u);
}

TEST_F(CaptureTest, GetImageWithoutFingerGivesUpAfterTwoQuestions) {
  Finger(false);
  EXPECT_EQ(Host().GetImage(image_.data()), kResultNoFinger);
  EXPECT_EQ(Host().GetLastResult(), kResultNoFinger);
  EXPECT_EQ(Trace(), (Strings{"lock", "req 22 v1 n4", "req 22 v1 n4", "unlock"}));
  // Each miss is followed by a pause, the last one too: giving up costs 2 x 100 ms.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::uint32_t>{100, 100}));
  EXPECT_TRUE(AllBytes(image_, kUntouched));
}

TEST_F(CaptureTest, GetImageTakesAFingerThatComesAtTheSecondQuestion) {
  FingerAt(2);
  EXPECT_EQ(Host().GetImage(image_.data()), kResultOk);
  EXPECT_EQ(FingerQuestions(), 2u);
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::uint32_t>{100}));
  EXPECT_EQ(Frames(), 1u);
}

TEST_F(CaptureTest, CaptureOneCalledDirectlyLeavesTheSwitchOffResult) {
  // An out-of-range contrast seeds the last result with a known code. If the capture recorded its
  // own result, that code would be gone afterwards.
  Host().SetContrast(200);  // records 3
  Finger(false);
  EXPECT_EQ(sensor_->CaptureOne(image_.data()), kResultNoFinger);
  EXPECT_EQ(Host().GetLastResult(), kResultBadArgument);  // 57 is not recorded
  Finger(true);
  Host().SetContrast(200);
  Refuse(SimKind::kReadPipe, 0, 1);
  EXPECT_EQ(sensor_->CaptureOne(image_.data()), kResultNoDevice);
  EXPECT_EQ(Host().GetLastResult(), kResultOk);  // the switch-off request's
  // CaptureOne sends no lock request; a caller that needs the device to itself has to take the
  // lock first.
  EXPECT_EQ(Count(0, SimKind::kLock), 0u);
}

TEST_F(CaptureTest, NullBufferStillSwitchesAndPrepares) {
  EXPECT_EQ(Host().GetImage(nullptr), kResultBadArgument);
  EXPECT_EQ(Host().GetLastResult(), kResultBadArgument);
  // The buffer is checked only after the switch and the prepare (5 v1), so no frame is requested,
  // yet the switch-off and the unlock still have to happen.
  EXPECT_EQ(Trace(),
            (Strings{"lock", "req 22 v1 n4", "req 17 v1", "req 5 v1", "req 17 v0", "unlock"}));
}

TEST_F(CaptureTest, TransferFailureLeavesTheBufferUntouched) {
  Refuse(SimKind::kReadPipe, 0, 1);
  EXPECT_EQ(Host().GetImage(image_.data()), kResultNoDevice);
  // Unlike a direct CaptureOne, GetImage records the transfer error, so the later switch-off
  // request does not hide it behind kResultOk.
  EXPECT_EQ(Host().GetLastResult(), kResultNoDevice);
  EXPECT_TRUE(AllBytes(image_, kUntouched));
  EXPECT_FALSE(State().captureOn);
  EXPECT_EQ(Trace().back(), "unlock");
}

TEST_F(CaptureTest, NoDeviceGivesDeviceErrors) {
  ASSERT_EQ(Host().Close(), kResultOk);  // no channel from here on
  // Without a channel the lock cannot be taken, so the locking calls end in kResultFailed before
  // any finger question.
  EXPECT_EQ(Host().GetImage(image_.data()), kResultFailed);
  EXPECT_EQ(Timed(100, 50), kResultFailed);
  EXPECT_EQ(sensor_->CaptureOne(image_.data()), kResultNoFinger);  // nobody to ask
  ASSERT_EQ(Host().SetOption(0, 0), kResultOk);
  EXPECT_EQ(sensor_->CaptureOne(image_.data()), kResultNoDevice);
  EXPECT_TRUE(AllBytes(image_, kUntouched));
}

// ---------------------------------------------------------------------------------------------
// The lock held elsewhere

// Counts the finger monitor's messages: a message-only window on Windows, a message target
// elsewhere.
#ifdef _WIN32
class MessageCounter {
 public:
  MessageCounter() {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "FpsensorCaptureTestMessages";
    RegisterClassA(&wc);
    window_ = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              wc.hInstance, nullptr);
  }
  ~MessageCounter() { DestroyWindow(window_); }
  SensorWindow window() { return window_; }
  // PeekMessageA sees only the calling thread's queue, so this must run on the thread that built
  // the counter. Messages are removed as they are counted and added to a running total, so the
  // result never falls.
  std::size_t Count() {
    MSG msg;
    while (PeekMessageA(&msg, window_, kFingerMessage, kFingerMessage, PM_REMOVE)) {
      ++count_;
    }
    return count_;
  }

 private:
  HWND window_ = nullptr;
  std::size_t count_ = 0;
};
#else
class MessageCounter final : public SensorMessageTarget {
 public:
  void Post(std::uint32_t message, std::uintptr_t, std::intptr_t) override {
    count_ += message == kFingerMessage ? 1 : 0;
  }
  SensorWindow window() { return &target_; }
  std::size_t Count() { return count_.load(); }

 private:
  // Atomic because the monitor may post from its own thread while the test reads the total.
  std::atomic<std::size_t> count_{0};
  SensorWindowTarget target_ = {this, nullptr};
};
#endif

// Waits, within a bound only reached on failure, until the counter shows more than `than`.
bool MoreMessagesThan(MessageCounter& counter, std::size_t than) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counter.Count() <= than) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(CaptureTest, LockHeldElsewhereRefusesAndTheMonitorRunsOn) {
  MessageCounter messages;
  ASSERT_EQ(Host().MonitorFinger(1, messages.window(), 0), kResultOk);
  ASSERT_TRUE(MoreMessagesThan(messages, 0));  // finger on: the first report
  HoldLockElsewhere(true);
  ClearLog();
  // Seeds a different last result, so that kResultBusy below can only come from the capture
  // itself; the same is done again before the timed one.
  Host().SetContrast(200);
  EXPECT_EQ(Host().GetImage(image_.data()), kResultBusy);
  EXPECT_EQ(Host().GetLastResult(), kResultBusy);
  Host().SetContrast(200);
  EXPECT_EQ(Timed(100, 50), kResultBusy);
  EXPECT_EQ(Host().GetLastResult(), kResultBusy);
  // One lock request per capture: a refused lock is not retried.
  EXPECT_EQ(Count(0, SimKind::kLock), 2u);
  EXPECT_EQ(SwitchOns(), 0u);
  EXPECT_EQ(Count(0, SimKind::kReadPipe), 0u);
  EXPECT_TRUE(AllBytes(image_, kUntouched));

  // Not left suspended: it reports the finger leaving.
  const std::size_t before = messages.Count();
  Finger(false);
  EXPECT_TRUE(MoreMessagesThan(messages, before));
  // The counter is a local, so the monitor has to stop before it is destroyed.
  EXPECT_EQ(Host().MonitorFinger(0, nullptr, 0), kResultOk);
}

// Finger questions logged between the first "lock" and the "unlock" after it.
std::size_t QuestionsUnderTheLock(const std::vector<std::string>& trace) {
  // With no "lock" in the trace both iterators are the end and the count is 0; with no "unlock"
  // after it the count runs to the end.
  const auto lock = std::find(trace.begin(), trace.end(), "lock");
  const auto unlock = std::find(lock, trace.end(), "unlock");
  // The monitor's poll and the capture's own question log the same text, so a poll slipping in
  // between raises the count above 1.
  return static_cast<std::size_t>(std::count(lock, unlock, "req 22 v1 n4"));
}

TEST_F(CaptureTest, MonitorIsHeldForTheCaptureAndResumedAfterIt) {
  ASSERT_EQ(Host().MonitorFinger(1, nullptr, 0), kResultOk);
  CallbackLog log;
  // A non-zero answer accepts the first frame, so Timed succeeds although its threshold is 100.
  log.answer = [](const CaptureStatus&, std::size_t) { return 1; };
  Install(log);
  for (int i = 0; i < 3; ++i) {
    ClearLog();
    ASSERT_EQ(Host().GetImage(image_.data()), kResultOk);
    // GetImage holds the monitor from before the lock to after the unlock: only our question.
    EXPECT_EQ(QuestionsUnderTheLock(Trace()), 1u);
    ASSERT_EQ(Timed(1000, 100), kResultOk);
    EXPECT_TRUE(sensor_->MonitorRunning());
  }
  const std::size_t before = FingerQuestions();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (FingerQuestions() == before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(FingerQuestions(), before);  // polling again
  EXPECT_EQ(Host().MonitorFinger(0, nullptr, 0), kResultOk);
}

// ---------------------------------------------------------------------------------------------
// Drawing

// Levels inside and outside a rectangle of a surface read back row by row.
struct Drawn {
  // Sets keep distinct levels only: the size tells a varied image from a flat fill, and kNotGray
  // alone means nothing was painted there.
  std::set<int> inside;
  std::set<int> outside;
};
// right and bottom are exclusive. With width 320 and the rectangle 20, 30, 150, 180, index 9620 is
// x 20, y 30 and counts as inside, while index 9750 is x 150, y 30 and counts as outside.
Drawn Split(const std::vector<int>& levels, int width, int left, int top, int right, int bottom) {
  Drawn d;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const int x = static_cast<int>(i) % width;
    const int y = static_cast<int>(i) / width;
    const bool in = x >= left && x < right && y >= top && y < bottom;
    (in ? d.inside : d.outside).insert(levels[i]);
  }
  return d;
}

TEST_F(CaptureTest, CaptureDCDrawsTheFrameIntoTheRectangle) {
  Canvas canvas(320, 360);
  SensorRect rect = {};
  rect.left = 20;
  rect.top = 30;
  rect.right = 150;
  rect.bottom = 180;
  // The rectangle is 130 by 150, half the 260 by 300 image each way, so the frame has to be
  // scaled. Threshold 0 accepts the first frame.
  ASSERT_EQ(Host().CaptureDC(image_.data(), 1000, canvas.context(), &rect, 0), kResultOk);
  const Drawn d = Split(canvas.Read(), canvas.width(), 20, 30, 150, 180);
  EXPECT_EQ(d.inside.count(kNotGray), 0u);
  EXPECT_GT(d.inside.size(), 20u);  // a fingerprint, not a flat fill
  EXPECT_EQ(d.outside, std::set<int>{kNotGray});
}

TEST_F(CaptureTest, CaptureDCWithoutRectangleDrawsAtImageSize) {
  // Larger than the image on both axes, so that pixels are left outside to show that nothing
  // spills over.
  Canvas canvas(320, 360);
  ASSERT_EQ(sensor_->CaptureTimed(image_.data(), 1000, canvas.context(), nullptr, 0), kResultOk);
  const Drawn d = Split(canvas.Read(), canvas.width(), 0, 0, kImageWidth, kImageHeight);
  EXPECT_EQ(d.inside.count(kNotGray), 0u);
  EXPECT_GT(d.inside.size(), 20u);
  EXPECT_EQ(d.outside, std::set<int>{kNotGray});
}

TEST_F(CaptureTest, CaptureWindowDrawsIntoTheClientArea) {
  for (const bool ex : {false, true}) {
    SCOPED_TRACE(ex ? "GetImageEx" : "CaptureWindow");
    // A new window for each pass, so the second call cannot pass on pixels the first one drew.
    TestWindow window(200, 240);
    ASSERT_NE(window.handle(), nullptr);
    const std::int32_t r = ex ? Host().GetImageEx(image_.data(), 1000, window.handle())
                              : Host().CaptureWindow(image_.data(), 1000, window.handle(), 0);
    ASSERT_EQ(r, kResultOk);
    EXPECT_EQ(Host().GetLastResult(), kResultOk);
    // The split covers the whole 200 by 240 area, which is smaller than the image, so an unpainted
    // strip would show up as kNotGray.
    const Drawn d = Split(window.Read(), window.width(), 0, 0, 200, 240);
    EXPECT_EQ(d.inside.count(kNotGray), 0u);
    EXPECT_GT(d.inside.size(), 20u);
  }
}

TEST_F(CaptureTest, NullWindowCapturesWithoutDrawing) {
  EXPECT_EQ(Host().GetImageEx(image_.data(), 1000, nullptr), kResultOk);
  EXPECT_GT(imaging::ComputeQuality(kImageWidth, kImageHeight, image_.data()), 50);
  EXPECT_EQ(Frames(), 1u);
}

}  // namespace
}  // namespace fpsensor::testing
