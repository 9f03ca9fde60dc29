// Support for the capture tests: an opened sensor on a simulated device showing the synthetic
// finger, a clock that moves a fixed step each time it is read (so time-outs pass without any
// real waiting, after a number of reads the test can reckon), and a recording callback.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "imaging/image_statistics.h"
#include "platform/clock.h"
#include "sensor_fixture.h"

namespace fpsensor::testing {

// Every TickCount moves the time on by the step (0: only Sleep and Set move it); Sleep returns
// at once and is recorded.
class SteppingClock final : public platform::Clock {
 public:
  std::uint32_t TickCount() override {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::uint32_t now = now_;
    now_ += step_;
    return now;
  }
  void Sleep(std::uint32_t ms) override {
    std::lock_guard<std::mutex> hold(mutex_);
    now_ += ms;
    sleeps_.push_back(ms);
  }
  void SetStep(std::uint32_t step) {
    std::lock_guard<std::mutex> hold(mutex_);
    step_ = step;
  }
  void Set(std::uint32_t now) {
    std::lock_guard<std::mutex> hold(mutex_);
    now_ = now;
  }
  std::vector<std::uint32_t> Sleeps() {
    std::lock_guard<std::mutex> hold(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  std::uint32_t now_ = 0;
  std::uint32_t step_ = 0;
  std::vector<std::uint32_t> sleeps_;
};

class ScopedClock {
 public:
  explicit ScopedClock(platform::Clock& clock) { platform::InstallClock(&clock); }
  ~ScopedClock() { platform::InstallClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

// What the callback saw, and what it answers: `answer` gets each status and the number of the
// call (1 for the first). With `image` set, the score of that buffer at each call is kept too.
struct CallbackLog {
  std::vector<CaptureStatus> seen;
  const std::uint8_t* image = nullptr;
  std::vector<std::int32_t> imageQuality;
  std::function<std::int32_t(const CaptureStatus&, std::size_t)> answer =
      [](const CaptureStatus&, std::size_t) { return 0; };
};

inline std::int32_t FPSENSOR_CALL Recording(std::uintptr_t userValue, CaptureStatus* status) {
  auto* log = reinterpret_cast<CallbackLog*>(userValue);
  log->seen.push_back(*status);
  if (log->image != nullptr) {
    log->imageQuality.push_back(imaging::ComputeQuality(kImageWidth, kImageHeight, log->image));
  }
  return log->answer(*status, log->seen.size());
}

// A sensor opened on device 0, which shows the synthetic finger (on the sensor) at settings that
// give it a good score, with the traffic log cleared and the stepping clock installed, moving
// 1 ms a look.
class CaptureTest : public SensorTest {
 protected:
  void SetUp() override {
    sim_.PlugFinger(0, true);
    sensor_ = MakeSensor();
    ASSERT_EQ(sensor_->Open(0, 0), kResultOk);
    ASSERT_EQ(sensor_->SetGain(2), kResultOk);
    ASSERT_EQ(sensor_->SetBrightness(50), kResultOk);
    clock_.SetStep(1);
    ClearLog();
  }
  ISensor& Host() { return *sensor_; }

  void Finger(bool on) {
    Model([&](sim::SimModel& m) { m.SetFinger(0, on); });
  }
  // No finger now; it comes at the poll-th finger question from now on.
  void FingerAt(std::uint32_t poll) {
    Finger(false);
    Model([&](sim::SimModel& m) { m.FingerOnAtPoll(0, poll); });
  }
  void Install(CallbackLog& log) {
    ASSERT_EQ(Host().SetCallback(1, &Recording, reinterpret_cast<std::uintptr_t>(&log)), kResultOk);
  }
  std::size_t Frames() { return Count(0, sim::SimKind::kVendor, ReqFrameBegin); }
  std::size_t FingerQuestions() { return Count(0, sim::SimKind::kVendor, ReqFingerState); }
  std::size_t Prepares() { return Count(0, sim::SimKind::kVendor, ReqPrepare); }
  // Capture switched on, counted from the log.
  std::size_t SwitchOns() {
    std::size_t n = 0;
    for (const auto& e : Log()) {
      n += e.kind == sim::SimKind::kVendor && e.request == ReqCaptureSwitch && e.value == 1;
    }
    return n;
  }
  // A timed capture under the lock, without drawing.
  std::int32_t Timed(std::uint32_t timeoutMs, std::uint32_t threshold) {
    return Host().CaptureDC(image_.data(), timeoutMs, nullptr, nullptr, threshold);
  }

  SteppingClock clock_;
  ScopedClock installed_{clock_};
  SensorPtr sensor_;
  std::vector<std::uint8_t> image_ = std::vector<std::uint8_t>(kImageSize, 0xAB);
};

}  // namespace fpsensor::testing
