#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"

namespace fpsensor::platform {
namespace {

// Generous: only a fault makes a test wait this long.
constexpr std::uint32_t kLimitMs = 10'000;

template <typename Condition>
bool WaitUntil(Condition condition) {
  Clock& clock = SystemClock();
  const std::uint32_t start = clock.TickCount();
  while (!condition()) {
    if (clock.TickCount() - start > kLimitMs) {
      return false;
    }
    clock.Sleep(1);
  }
  return true;
}

// A thread body that runs until released, in short sleeps.
struct Held {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  std::thread::id id;

  static void Body(void* context) {
    auto& held = *static_cast<Held*>(context);
    held.id = std::this_thread::get_id();
    held.started = true;
    while (!held.release) {
      SystemClock().Sleep(1);
    }
    held.finished = true;
  }
};

TEST(Thread, RunsTheFunctionOnItsOwnThreadWithTheContext) {
  Held held;
  held.release = true;
  auto thread = StartThread(&Held::Body, &held);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(thread->Join(kLimitMs));
  EXPECT_TRUE(held.finished);
  EXPECT_NE(held.id, std::this_thread::get_id());
  EXPECT_TRUE(thread->Join(0));  // Still ended when asked again.
}

TEST(Thread, JoinReportsARunningThreadUntilItEnds) {
  Held held;
  auto thread = StartThread(&Held::Body, &held);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return held.started.load(); }));
  EXPECT_FALSE(thread->Join(0));
  EXPECT_FALSE(thread->Join(20));
  held.release = true;
  EXPECT_TRUE(thread->Join(kLimitMs));
  EXPECT_TRUE(held.finished);
}

TEST(Thread, ForgettingARunningThreadLeavesItRunning) {
  Held held;
  auto thread = StartThread(&Held::Body, &held);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return held.started.load(); }));
  thread.reset();
  held.release = true;
  EXPECT_TRUE(WaitUntil([&] { return held.finished.load(); }));
}

// The id names the thread a request is cancelled for: one per thread, the same on every call.
// Both probes stay alive until both have read their id, since a system may reuse the id of a
// thread that has ended.
struct IdProbe {
  static void Body(void* context) {
    auto* self = static_cast<IdProbe*>(context);
    self->first = CurrentThreadId();
    self->arrived->fetch_add(1);
    WaitUntil([&] { return self->arrived->load() == 2; });
    self->second = CurrentThreadId();
  }
  std::atomic<int>* arrived = nullptr;
  ThreadId first = 0;
  ThreadId second = 0;
};

TEST(Thread, CurrentThreadIdIsStableAndDistinct) {
  const ThreadId mine = CurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(CurrentThreadId(), mine);
  std::atomic<int> arrived{0};
  IdProbe a;
  IdProbe b;
  a.arrived = &arrived;
  b.arrived = &arrived;
  auto ta = StartThread(&IdProbe::Body, &a);
  auto tb = StartThread(&IdProbe::Body, &b);
  ASSERT_NE(ta, nullptr);
  ASSERT_NE(tb, nullptr);
  ASSERT_TRUE(ta->Join(kLimitMs));
  ASSERT_TRUE(tb->Join(kLimitMs));
  EXPECT_EQ(a.first, a.second);
  EXPECT_EQ(b.first, b.second);
  EXPECT_NE(a.first, 0u);
  EXPECT_NE(a.first, mine);
  EXPECT_NE(b.first, mine);
  EXPECT_NE(a.first, b.first);
}

class RefusingStarter final : public ThreadStarter {
 public:
  std::unique_ptr<Thread> Start(ThreadFunction /*fn*/, void* /*context*/) override {
    ++refused;
    return nullptr;
  }
  int refused = 0;
};

TEST(ThreadInstall, InstalledStarterServesUntilRestored) {
  RefusingStarter refusing;
  Held held;
  held.release = true;
  InstallThreadStarter(&refusing);
  EXPECT_EQ(StartThread(&Held::Body, &held), nullptr);
  EXPECT_EQ(refusing.refused, 1);
  InstallThreadStarter(nullptr);
  auto thread = StartThread(&Held::Body, &held);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(thread->Join(kLimitMs));
  EXPECT_TRUE(held.finished);
  EXPECT_EQ(refusing.refused, 1);
}

// A worker in the shape the finger monitor has: polls, and waits at the gate between polls.
struct Worker {
  PauseGate gate;
  std::uint32_t waitMs = 1;
  int maxPolls = 1'000'000;
  std::atomic<int> polls{0};
  std::atomic<bool> inPoll{false};
  std::atomic<bool> holdPoll{false};      // while set, a poll in progress does not finish
  std::atomic<bool> pauseInForce{false};  // set by the test while it holds a granted pause
  std::atomic<bool> polledWhilePaused{false};
  std::atomic<bool> pauseGrantedMidPoll{false};
  std::atomic<bool> pauseGranted{false};
  std::atomic<bool> ended{false};

  static void Body(void* context) {
    auto& w = *static_cast<Worker*>(context);
    if (w.gate.Enter()) {
      do {
        w.inPoll = true;
        if (w.pauseInForce) {
          w.polledWhilePaused = true;
        }
        while (w.holdPoll) {
          SystemClock().Sleep(1);
        }
        if (w.pauseGranted) {
          w.pauseGrantedMidPoll = true;
        }
        ++w.polls;
        w.inPoll = false;
      } while (w.polls < w.maxPolls && w.gate.Wait(w.waitMs));
    }
    w.gate.Leave();
    w.ended = true;
  }

  // Pause as the controlling thread does, noting when the worker may no longer poll.
  bool Pause() {
    const bool granted = gate.RequestPause(kLimitMs);
    pauseInForce = granted;
    pauseGranted = granted;
    return granted;
  }
  void Resume() {
    pauseInForce = false;
    gate.Resume();
  }
};

class PauseGateTest : public ::testing::Test {
 protected:
  void Start() {
    thread_ = StartThread(&Worker::Body, &worker_);
    ASSERT_NE(thread_, nullptr);
  }
  void TearDown() override {
    if (thread_) {
      worker_.holdPoll = false;
      worker_.gate.RequestStop();
      if (!thread_->Join(kLimitMs)) {
        ADD_FAILURE() << "the worker did not end";
        // Still running: it keeps its worker for good, so that the other tests can go on.
        [[maybe_unused]] Worker* leaked = owned_.release();
      }
    }
  }

  std::unique_ptr<Worker> owned_ = std::make_unique<Worker>();
  Worker& worker_ = *owned_;
  std::unique_ptr<Thread> thread_;
};

TEST_F(PauseGateTest, PauseReturnsOnlyOnceTheWorkerIsParked) {
  worker_.holdPoll = true;
  Start();
  ASSERT_TRUE(WaitUntil([&] { return worker_.inPoll.load(); }));
  std::atomic<bool> granted{false};
  std::thread controller([&] { granted = worker_.Pause(); });
  ASSERT_TRUE(WaitUntil([&] { return worker_.gate.PauseRequested(); }));
  worker_.holdPoll = false;  // Lets the poll finish; only then may the pause be granted.
  controller.join();
  EXPECT_TRUE(granted);
  EXPECT_FALSE(worker_.pauseGrantedMidPoll);
  EXPECT_FALSE(worker_.inPoll);
}

TEST_F(PauseGateTest, NoPollWhilePausedAndResumeCarriesOn) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return worker_.polls >= 3; }));
  ASSERT_TRUE(worker_.Pause());
  const int atPause = worker_.polls;
  // Unpaused, the worker would poll many times in this while.
  SystemClock().Sleep(50);
  EXPECT_EQ(worker_.polls, atPause);
  worker_.Resume();
  EXPECT_TRUE(WaitUntil([&] { return worker_.polls >= atPause + 3; }));
  EXPECT_FALSE(worker_.polledWhilePaused);
  EXPECT_FALSE(worker_.ended);
}

TEST_F(PauseGateTest, PauseDuringTheWaitIsGrantedWithoutWaitingItOut) {
  worker_.waitMs = 600'000;
  Start();
  ASSERT_TRUE(WaitUntil([&] { return worker_.polls >= 1; }));
  EXPECT_TRUE(worker_.Pause());
  worker_.Resume();
}

TEST_F(PauseGateTest, StopWhilePausedEndsTheWorker) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return worker_.polls >= 1; }));
  ASSERT_TRUE(worker_.Pause());
  const int atPause = worker_.polls;
  worker_.gate.RequestStop();
  EXPECT_TRUE(thread_->Join(kLimitMs));
  EXPECT_TRUE(worker_.ended);
  EXPECT_EQ(worker_.polls, atPause);
  EXPECT_FALSE(worker_.polledWhilePaused);
}

TEST_F(PauseGateTest, StopDuringALongWaitEndsTheWorker) {
  worker_.waitMs = 600'000;
  Start();
  ASSERT_TRUE(WaitUntil([&] { return worker_.polls >= 1; }));
  worker_.gate.RequestStop();
  EXPECT_TRUE(thread_->Join(kLimitMs));
  EXPECT_TRUE(worker_.ended);
  EXPECT_TRUE(worker_.gate.StopRequested());
}

// A stopping controller learns when the worker is past its loop, even while the worker's own
// end is still to come.
TEST_F(PauseGateTest, WaitLeftReportsOnlyAfterLeave) {
  worker_.holdPoll = true;
  Start();
  ASSERT_TRUE(WaitUntil([&] { return worker_.inPoll.load(); }));
  worker_.gate.RequestStop();
  EXPECT_FALSE(worker_.gate.WaitLeft(20));  // still inside its poll
  worker_.holdPoll = false;
  EXPECT_TRUE(worker_.gate.WaitLeft(kLimitMs));
  EXPECT_TRUE(thread_->Join(kLimitMs));
  EXPECT_TRUE(worker_.gate.WaitLeft(0));
}

TEST_F(PauseGateTest, PauseAfterTheWorkerEndedReturnsAtOnce) {
  worker_.maxPolls = 2;
  Start();
  ASSERT_TRUE(thread_->Join(kLimitMs));
  ASSERT_TRUE(worker_.ended);
  EXPECT_TRUE(worker_.gate.RequestPause(kLimitMs));
  worker_.gate.Resume();
}

TEST_F(PauseGateTest, PauseBeforeTheWorkerEntersHoldsItAtTheDoor) {
  ASSERT_TRUE(worker_.Pause());  // Nobody inside yet: granted at once.
  Start();
  SystemClock().Sleep(50);
  EXPECT_EQ(worker_.polls, 0);
  worker_.Resume();
  EXPECT_TRUE(WaitUntil([&] { return worker_.polls >= 1; }));
  EXPECT_FALSE(worker_.polledWhilePaused);
}

TEST_F(PauseGateTest, StopBeforeTheWorkerEntersEndsItWithoutAPoll) {
  worker_.gate.RequestStop();
  Start();
  EXPECT_TRUE(thread_->Join(kLimitMs));
  EXPECT_TRUE(worker_.ended);
  EXPECT_EQ(worker_.polls, 0);
}

}  // namespace
}  // namespace fpsensor::platform
