/*
 * Checks a hand-driven clock's arithmetic, its wrap and its use from several threads, then the
 * swapping of the process-wide clock, and last that real time passes. The manual clock tests each
 * use a clock of their own. The install test changes shared state, so it puts the system clock
 * back before it ends.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace fpsensor::platform {
namespace {

TEST(ManualClock, MovesOnlyWhenToldOrSlept) {
  ManualClock clock(1000);
  EXPECT_EQ(clock.TickCount(), 1000u);
  EXPECT_EQ(clock.TickCount(), 1000u);
  clock.Advance(25);
  EXPECT_EQ(clock.TickCount(), 1025u);
  clock.Sleep(100);
  clock.Sleep(50);
  EXPECT_EQ(clock.TickCount(), 1175u);
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::uint32_t>{100, 50}));
  clock.Set(7);
  EXPECT_EQ(clock.TickCount(), 7u);
  EXPECT_EQ(clock.Sleeps().size(), 2u);  // Advance and Set are not sleeps.
}

// 0xFFFFFFF0 plus 0x20 wraps to 0x10, yet the unsigned difference is still 0x20.
TEST(ManualClock, WrapsLikeTheSystemTickCount) {
  ManualClock clock(0xFFFFFFF0u);
  const std::uint32_t start = clock.TickCount();
  clock.Sleep(0x20);
  EXPECT_EQ(clock.TickCount(), 0x10u);
  EXPECT_EQ(clock.TickCount() - start, 0x20u);
}

TEST(ManualClock, SleepsFromManyThreadsAllCount) {
  ManualClock clock;
  constexpr int kThreads = 4;
  constexpr int kSleeps = 2000;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&clock] {
      for (int i = 0; i < kSleeps; ++i) {
        clock.Sleep(1);
      }
    });
  }
  // Joining first makes the totals final: 4 threads of 2000 one-tick sleeps give 8000, and a lost
  // update would show as less.
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(clock.TickCount(), static_cast<std::uint32_t>(kThreads * kSleeps));
  EXPECT_EQ(clock.Sleeps().size(), static_cast<std::size_t>(kThreads * kSleeps));
}

TEST(ClockInstall, InstalledClockServesUntilRestored) {
  ManualClock manual(500);
  ASSERT_EQ(&CurrentClock(), &SystemClock());
  InstallClock(&manual);
  EXPECT_EQ(&CurrentClock(), &manual);
  // An hour's sleep through the installed clock only moves its time.
  CurrentClock().Sleep(3'600'000);
  EXPECT_EQ(CurrentClock().TickCount(), 3'600'500u);
  // Must run before manual goes out of scope; the checks since the install are EXPECTs, so a
  // failed one still gets here.
  InstallClock(nullptr);
  EXPECT_EQ(&CurrentClock(), &SystemClock());
}

TEST(SystemClock, TicksAdvanceAcrossASleep) {
  Clock& clock = SystemClock();
  const std::uint32_t start = clock.TickCount();
  clock.Sleep(60);
  // The Windows tick moves in steps of up to about 16 ms: allow for one step.
  EXPECT_GE(clock.TickCount() - start, 40u);
}

}  // namespace
}  // namespace fpsensor::platform
