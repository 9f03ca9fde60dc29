#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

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

// A private copy of the test module, so that what one test leaves loaded (a pinned object on
// POSIX) reaches no other. Its threads run the module's own code.
class ModuleCopy {
 public:
  using Start = int (*)(const std::atomic<int>*, std::atomic<int>*, std::uint32_t, int, int);

  explicit ModuleCopy(const char* tag) {
    // The build puts the module beside this program.
#if defined(_WIN32)
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, sizeof self);
    const std::filesystem::path source =
        std::filesystem::path(self).parent_path() / "thread_test_module.dll";
#else
    std::error_code unknown;
    const std::filesystem::path source =
        std::filesystem::read_symlink("/proc/self/exe", unknown).parent_path() /
        "thread_test_module.so";
#endif
    path_ = std::filesystem::temp_directory_path() /
            ("fpsensor-thread-module-" + std::string(tag) + "-" + std::to_string(ProcessId()) +
             source.extension().string());
    std::error_code error;
    std::filesystem::copy_file(source, path_, std::filesystem::copy_options::overwrite_existing,
                               error);
#if defined(_WIN32)
    module_ = LoadLibraryA(path_.string().c_str());
    if (module_ != nullptr) {
      start_ = reinterpret_cast<Start>(
          reinterpret_cast<void*>(GetProcAddress(module_, "fpsensor_thread_test_start")));
    }
#else
    module_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ != nullptr) {
      start_ = reinterpret_cast<Start>(dlsym(module_, "fpsensor_thread_test_start"));
    }
#endif
  }
  ~ModuleCopy() {
    Unload();
    std::error_code error;
    std::filesystem::remove(path_, error);  // not while the system still has it mapped
  }
  ModuleCopy(const ModuleCopy&) = delete;
  ModuleCopy& operator=(const ModuleCopy&) = delete;

  Start start() const {
    return start_;
  }

  // Drops this test's own reference.
  void Unload() {
    if (module_ != nullptr) {
#if defined(_WIN32)
      FreeLibrary(module_);
#else
      dlclose(module_);
#endif
      module_ = nullptr;
    }
  }

  // Whether the system still has the module mapped, by whatever reference.
  bool Mapped() const {
#if defined(_WIN32)
    return GetModuleHandleA(path_.string().c_str()) != nullptr;
#else
    void* handle = dlopen(path_.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) {
      dlclose(handle);
    }
    return handle != nullptr;
#endif
  }

 private:
  static unsigned long ProcessId() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
  }

  std::filesystem::path path_;
#if defined(_WIN32)
  HMODULE module_ = nullptr;
#else
  void* module_ = nullptr;
#endif
  Start start_ = nullptr;
};

// Windows: the thread's own reference goes with the thread. POSIX: the object is pinned for the
// process's life.
#if defined(_WIN32)
constexpr bool kReleasedWhenTheThreadEnds = true;
#else
constexpr bool kReleasedWhenTheThreadEnds = false;
#endif

TEST(ThreadModule, AThreadAskedToKeepTheModuleHoldsItUntilItHasReturned) {
  ModuleCopy module("held");
  ASSERT_NE(module.start(), nullptr);
  std::atomic<int> go{0};
  std::atomic<int> progress{0};
  // Forgotten before it returns, and lingering in the module's code after it is let go.
  ASSERT_EQ(module.start()(&go, &progress, 50, 1, 0), 1);
  module.Unload();
  // Unmapped now, the thread would crash as soon as it wakes.
  ASSERT_TRUE(module.Mapped()) << "the module went while its thread had not returned";
  go = 1;
  ASSERT_TRUE(WaitUntil([&] { return progress.load() == 2; }));
  if (kReleasedWhenTheThreadEnds) {
    EXPECT_TRUE(WaitUntil([&] { return !module.Mapped(); })) << "the thread kept its reference";
  } else {
    EXPECT_TRUE(module.Mapped());
  }
}

TEST(ThreadModule, AThreadThatHasEndedKeepsNothingLoaded) {
  ModuleCopy module("ended");
  ASSERT_NE(module.start(), nullptr);
  std::atomic<int> go{1};
  std::atomic<int> progress{0};
  ASSERT_EQ(module.start()(&go, &progress, 0, 1, 1), 1);
  EXPECT_EQ(progress.load(), 2);
  module.Unload();
  EXPECT_FALSE(module.Mapped());
}

// Asked just as each thread ends: either the thread takes the reference along, or none is
// taken. One left behind keeps the module loaded for good; one dropped too early crashes.
TEST(ThreadModule, AskingAsTheThreadEndsLeavesNoReferenceBehind) {
  ModuleCopy module("race");
  ASSERT_NE(module.start(), nullptr);
  constexpr int kThreads = 32;
  std::atomic<int> go{1};
  std::atomic<int> progress{0};
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(module.start()(&go, &progress, 0, 1, 0), 1);
  }
  ASSERT_TRUE(WaitUntil([&] { return progress.load() == 2 * kThreads; }));
  module.Unload();
  if (kReleasedWhenTheThreadEnds) {
    EXPECT_TRUE(WaitUntil([&] { return !module.Mapped(); }));
  } else {
    EXPECT_TRUE(module.Mapped());
  }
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
