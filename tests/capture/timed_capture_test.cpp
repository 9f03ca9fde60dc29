// Timed captures: the finger wait, the frame loop against the threshold and the time-out, the
// callback at its three places, and the open-ended capture of time-out 0xFFFF with threshold 100.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "capture_fixture.h"
#include "imaging/image_statistics.h"

namespace fpsensor::testing {
namespace {

using sim::SimKind;

constexpr std::uint32_t kOpenEnded = 0xFFFF;

class TimedCaptureTest : public CaptureTest {
 protected:
  // Quality of the synthetic finger's frame at the current settings.
  std::int32_t FingerQuality() {
    std::vector<std::uint8_t> image(kImageSize);
    EXPECT_EQ(Host().GetImage(image.data()), kResultOk);
    ClearLog();
    return imaging::ComputeQuality(kImageWidth, kImageHeight, image.data());
  }
  // Refuses every raw frame transfer from now on.
  void EveryFrameFails() { Refuse(SimKind::kReadPipe, 0, 0); }
};

TEST_F(TimedCaptureTest, NullBufferIsRefusedAtOnce) {
  EXPECT_EQ(sensor_->CaptureTimed(nullptr, 1000, nullptr, nullptr, 50), kResultBadArgument);
  EXPECT_TRUE(Trace().empty());
  EXPECT_EQ(Timed(1000, 50), kResultOk);  // for contrast, the same with a buffer
  ClearLog();
  EXPECT_EQ(Host().CaptureDC(nullptr, 1000, nullptr, nullptr, 50), kResultBadArgument);
  EXPECT_EQ(Host().GetLastResult(), kResultBadArgument);
  EXPECT_EQ(Trace(), (std::vector<std::string>{"lock", "unlock"}));
}

TEST_F(TimedCaptureTest, TakesTheFirstFrameGoodEnoughAndPreparesOnce) {
  const std::int32_t quality = FingerQuality();
  ASSERT_GT(quality, 60);
  ASSERT_LT(quality, 90);
  clock_.SetStep(1);
  struct Case {
    std::uint32_t threshold;
    std::int32_t result;
    std::size_t frames;
  };
  for (const Case& c : {Case{0, kResultOk, 1}, Case{50, kResultOk, 1}, Case{95, kResultTimeout, 20},
                        Case{100, kResultTimeout, 20}}) {
    SCOPED_TRACE("threshold " + std::to_string(c.threshold));
    ClearLog();
    EXPECT_EQ(Timed(20, c.threshold), c.result);
    EXPECT_EQ(Host().GetLastResult(), c.result);
    EXPECT_EQ(Frames(), c.frames);
    EXPECT_EQ(Prepares(), 1u);
    EXPECT_EQ(SwitchOns(), 1u);
    EXPECT_FALSE(State().captureOn);
    EXPECT_GT(imaging::ComputeQuality(kImageWidth, kImageHeight, image_.data()), 60);
  }
}

TEST_F(TimedCaptureTest, NoFingerWithinTheTimeOutNeverSwitchesCaptureOn) {
  Finger(false);
  clock_.SetStep(10);
  EXPECT_EQ(Timed(100, 50), kResultTimeout);
  EXPECT_EQ(Host().GetLastResult(), kResultTimeout);
  EXPECT_EQ(FingerQuestions(), 10u);  // one before each look at the clock, no pause between
  EXPECT_EQ(SwitchOns(), 0u);
  EXPECT_EQ(Frames(), 0u);
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(TimedCaptureTest, AFingerWithinTheTimeOutIsCaptured) {
  FingerAt(5);
  clock_.SetStep(10);
  EXPECT_EQ(Timed(100, 0), kResultOk);
  EXPECT_EQ(FingerQuestions(), 5u);
  EXPECT_EQ(Frames(), 1u);
}

TEST_F(TimedCaptureTest, TheTimeOutCountsFromTheStartWithoutFingerWait) {
  ASSERT_EQ(Host().SetOption(0, 0), kResultOk);
  Finger(false);  // frames of the empty sensor: quality 0
  clock_.Set(5000000);
  clock_.SetStep(10);
  EXPECT_EQ(Timed(100, 50), kResultTimeout);
  EXPECT_EQ(FingerQuestions(), 0u);
  EXPECT_EQ(Frames(), 10u);
}

TEST_F(TimedCaptureTest, FrameFailureWithoutCallbackIsReturned) {
  EveryFrameFails();
  EXPECT_EQ(Timed(1000, 50), kResultNoDevice);
  EXPECT_EQ(Host().GetLastResult(), kResultNoDevice);
  EXPECT_EQ(Frames(), 1u);
  EXPECT_FALSE(State().captureOn);
  EXPECT_EQ(Trace().back(), "unlock");
}

TEST_F(TimedCaptureTest, SwitchRefusedTakesNoFrame) {
  Refuse(SimKind::kVendor, ReqCaptureSwitch, 1);
  EXPECT_EQ(Timed(1000, 0), kResultFailed);
  EXPECT_EQ(Frames(), 0u);
  EXPECT_EQ(Prepares(), 0u);
}

// The callback at each of its places; every answer is the same for one case.
TEST_F(TimedCaptureTest, CallbackAtItsThreePlaces) {
  struct Case {
    const char* name;
    bool finger;
    bool framesFail;
    std::int32_t answer;
    std::uint32_t threshold;
    std::int32_t result;
    std::size_t calls;  // all of them alike
    bool graded;        // quality: the score of the frame in the buffer, else 0
    std::int32_t reported;
    std::size_t frames;
  };
  const Case cases[] = {
      {"wait cancelled", false, false, 1, 50, kResultTimeout, 1, false, 0, 0},
      {"wait goes on until the time-out", false, false, 0, 50, kResultTimeout, 10, false, 0, 0},
      {"failed frames retried until the time-out", true, true, 0, 50, kResultTimeout, 10, false,
       kResultNoDevice, 10},
      {"failed frame stops", true, true, 1, 50, kResultTimeout, 1, false, kResultNoDevice, 1},
      {"good frame accepted whatever its quality", true, false, 1, 100, kResultOk, 1, true, 0, 1},
      {"good frames below the threshold until the time-out", true, false, 0, 100, kResultTimeout,
       10, true, 0, 10},
      {"good frame over the threshold", true, false, 0, 50, kResultOk, 1, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model([](sim::SimModel& m) { m.ClearFaults(); });
    Finger(c.finger);
    if (c.framesFail) {
      EveryFrameFails();
    }
    ClearLog();
    clock_.SetStep(10);
    CallbackLog log;
    log.image = image_.data();
    log.answer = [&](const CaptureStatus&, std::size_t) { return c.answer; };
    Install(log);
    EXPECT_EQ(Timed(100, c.threshold), c.result);
    EXPECT_EQ(Host().GetLastResult(), c.result);
    ASSERT_EQ(log.seen.size(), c.calls);
    for (std::size_t i = 0; i < log.seen.size(); ++i) {
      const CaptureStatus& s = log.seen[i];
      EXPECT_EQ(s.width, 260);
      EXPECT_EQ(s.height, 300);
      if (c.graded) {
        EXPECT_EQ(s.quality, log.imageQuality[i]);
        EXPECT_GT(s.quality, 60);
      } else {
        EXPECT_EQ(s.quality, 0);
      }
      EXPECT_EQ(s.result, c.reported);
    }
    EXPECT_EQ(Frames(), c.frames);
    EXPECT_EQ(SwitchOns(), c.frames > 0 ? 1u : 0u);
    EXPECT_FALSE(State().captureOn);
  }
}

TEST_F(TimedCaptureTest, ThresholdsAboveOneHundredActAsOneHundred) {
  for (const std::uint32_t threshold : {150u, 0xFFFFFFFFu, 100u}) {
    SCOPED_TRACE(threshold);
    // Accepting a frame gives it quality 100: enough only for a threshold of at most 100.
    CallbackLog accept;
    accept.answer = [](const CaptureStatus&, std::size_t) { return 1; };
    Install(accept);
    clock_.SetStep(10);
    EXPECT_EQ(Timed(100, threshold), kResultOk);
    EXPECT_EQ(accept.seen.size(), 1u);

    // With time-out 0xFFFF it is the open-ended capture: it runs past the time-out.
    CallbackLog late;
    late.answer = [](const CaptureStatus&, std::size_t call) { return call == 30 ? 1 : 0; };
    Install(late);
    clock_.SetStep(10000);
    EXPECT_EQ(Timed(kOpenEnded, threshold), kResultOk);
    EXPECT_EQ(late.seen.size(), 30u);
  }
}

TEST_F(TimedCaptureTest, OpenEndedCaptureEndsOnlyWhenTheCallbackSays) {
  struct Case {
    const char* name;
    std::uint32_t fingerAt;    // finger question that first sees the finger
    std::uint32_t failedFrom;  // first frame that fails to transfer, 0 for none
    std::size_t stopAt;        // the call that answers non-zero
    std::int32_t result;
    std::size_t frames;
  };
  const Case cases[] = {
      {"stopped after a good frame", 1, 0, 40, kResultOk, 40},
      {"stopped after a failed frame", 1, 25, 25, kResultTimeout, 25},
      {"finger after the time-out", 40, 0, 45, kResultOk, 6},
      {"cancelled while waiting", 40, 0, 20, kResultTimeout, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model([](sim::SimModel& m) { m.ClearFaults(); });
    FingerAt(c.fingerAt);
    if (c.failedFrom > 0) {
      for (std::uint32_t read = 2 * c.failedFrom - 1; read < 2 * c.failedFrom + 20; ++read) {
        Refuse(SimKind::kReadPipe, 0, read);
      }
    }
    ClearLog();
    clock_.SetStep(10000);  // past 0xFFFF after seven looks at the clock
    CallbackLog log;
    log.image = image_.data();
    log.answer = [&](const CaptureStatus&, std::size_t call) { return call == c.stopAt ? 1 : 0; };
    Install(log);
    EXPECT_EQ(Timed(kOpenEnded, 100), c.result);
    EXPECT_EQ(log.seen.size(), c.stopAt);
    EXPECT_EQ(Frames(), c.frames);
    EXPECT_EQ(Prepares(), c.frames > 0 ? 1u : 0u);
    if (c.failedFrom > 0) {
      EXPECT_EQ(log.seen.back().result, kResultNoDevice);
      EXPECT_EQ(log.seen[c.failedFrom - 2].quality, log.imageQuality[c.failedFrom - 2]);
      EXPECT_GT(log.seen[c.failedFrom - 2].quality, 60);
    }
  }
}

TEST_F(TimedCaptureTest, OpenEndedWithoutCallbackIsAnOrdinaryTimeOut) {
  clock_.SetStep(1000);
  EXPECT_EQ(Timed(kOpenEnded, 100), kResultTimeout);
  EXPECT_EQ(Frames(), 66u);  // the 66th look at the clock is 65,535 ms or more after the start
  EXPECT_EQ(Prepares(), 1u);
}

TEST_F(TimedCaptureTest, StatusReportsSizeAndTheQualityOfTheImageHandedBack) {
  CallbackLog log;
  log.answer = [](const CaptureStatus&, std::size_t call) { return call == 3 ? 1 : 0; };
  Install(log);
  ASSERT_EQ(Timed(1000, 100), kResultOk);
  ASSERT_EQ(log.seen.size(), 3u);
  EXPECT_EQ(log.seen.back().width, 260);
  EXPECT_EQ(log.seen.back().height, 300);
  // The accepted frame is the one reported last, and it stays in the buffer.
  EXPECT_EQ(log.seen.back().quality,
            imaging::ComputeQuality(kImageWidth, kImageHeight, image_.data()));
  EXPECT_GT(log.seen.back().quality, 60);
}

TEST_F(TimedCaptureTest, SetCallbackAcceptsTypeOneOnly) {
  CallbackLog first;
  Install(first);
  CallbackLog second;
  EXPECT_EQ(Host().SetCallback(2, &Recording, reinterpret_cast<std::uintptr_t>(&second)),
            kResultFailed);
  EXPECT_EQ(Host().SetCallback(0, nullptr, 0), kResultFailed);
  Host().SetContrast(200);
  EXPECT_EQ(Host().SetCallback(1, &Recording, reinterpret_cast<std::uintptr_t>(&first)), kResultOk);
  EXPECT_EQ(Host().GetLastResult(), kResultBadArgument);  // not recorded
  EXPECT_EQ(Timed(1000, 0), kResultOk);
  EXPECT_EQ(first.seen.size(), 1u);
  EXPECT_TRUE(second.seen.empty());

  // A null callback removes it.
  ASSERT_EQ(Host().SetCallback(1, nullptr, 0), kResultOk);
  EXPECT_EQ(Timed(1000, 0), kResultOk);
  EXPECT_EQ(first.seen.size(), 1u);
}

}  // namespace
}  // namespace fpsensor::testing
