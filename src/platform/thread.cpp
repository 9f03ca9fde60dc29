/*
 * Starts threads through a replaceable process-wide starter and runs the gate that holds a worker
 * still between polls. Both sides of the gate touch its flags only under one lock. The worker
 * parks inside SafePointLocked, reached through Enter and Wait, while the controller sets the
 * flags tested there. Waits sit in loops that test again, since one may end early.
 */
#include "platform/thread.h"

#include <atomic>

#include "platform/clock.h"

namespace fpsensor::platform {
namespace {

std::atomic<ThreadStarter*> g_installed{nullptr};

class Locked {
 public:
  explicit Locked(detail::LockedCondition& condition) : condition_(condition) { condition_.Lock(); }
  ~Locked() { condition_.Unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  detail::LockedCondition& condition_;
};

// Real time, whatever clock tests have installed: the gate's waits are between real threads.
std::uint32_t Now() {
  return SystemClock().TickCount();
}

// What is left of limit ms since start; kWaitForever stays unlimited.
std::uint32_t Remaining(std::uint32_t start, std::uint32_t limit) {
  if (limit == kWaitForever) {
    return kWaitForever;
  }
  // Unsigned subtraction survives the tick count wrapping: start 0xFFFFFFF0 and now 0x10 give 32
  // elapsed, so a limit of 100 leaves 68.
  const std::uint32_t elapsed = Now() - start;
  return elapsed >= limit ? 0 : limit - elapsed;
}

}  // namespace

std::unique_ptr<Thread> StartThread(ThreadFunction fn, void* context) {
  ThreadStarter* starter = g_installed.load(std::memory_order_acquire);
  return (starter != nullptr ? *starter : SystemThreadStarter()).Start(fn, context);
}

void InstallThreadStarter(ThreadStarter* starter) {
  // Pairs with the acquire load in StartThread: a thread that sees the pointer also sees the
  // starter's earlier initialisation.
  g_installed.store(starter, std::memory_order_release);
}

bool PauseGate::Enter() {
  Locked lock(condition_);
  inside_ = true;
  return SafePointLocked(0);
}

bool PauseGate::Wait(std::uint32_t ms) {
  Locked lock(condition_);
  return SafePointLocked(ms);
}

void PauseGate::Leave() {
  Locked lock(condition_);
  inside_ = false;
  parked_ = false;
  left_ = true;
  condition_.NotifyAll();
}

bool PauseGate::WaitLeft(std::uint32_t timeoutMs) {
  Locked lock(condition_);
  const std::uint32_t start = Now();
  while (!left_) {
    const std::uint32_t left = Remaining(start, timeoutMs);
    if (left == 0) {
      return false;
    }
    condition_.Wait(left);
  }
  return true;
}

bool PauseGate::SafePointLocked(std::uint32_t ms) {
  const std::uint32_t start = Now();
  // Stays set while the waits below release the lock, which is how RequestPause finds the worker
  // still.
  parked_ = true;
  condition_.NotifyAll();
  while (!stop_) {
    // Tested before the time limit, which keeps running meanwhile: a 100 ms wait paused from 30 to
    // 250 ends at once on Resume.
    if (pause_) {
      condition_.Wait(kWaitForever);
      continue;
    }
    const std::uint32_t left = Remaining(start, ms);
    if (left == 0) {
      break;
    }
    condition_.Wait(left);
  }
  parked_ = false;
  return !stop_;
}

bool PauseGate::RequestPause(std::uint32_t timeoutMs) {
  Locked lock(condition_);
  // No notification is needed: a worker already waiting counts as parked, and sees the flag before
  // it can go on.
  pause_ = true;
  const std::uint32_t start = Now();
  while (inside_ && !parked_) {
    const std::uint32_t left = Remaining(start, timeoutMs);
    if (left == 0) {
      return false;
    }
    condition_.Wait(left);
  }
  return true;
}

void PauseGate::Resume() {
  Locked lock(condition_);
  pause_ = false;
  condition_.NotifyAll();
}

void PauseGate::RequestStop() {
  Locked lock(condition_);
  stop_ = true;
  condition_.NotifyAll();
}

bool PauseGate::PauseRequested() const {
  Locked lock(condition_);
  return pause_;
}

bool PauseGate::StopRequested() const {
  Locked lock(condition_);
  return stop_;
}

}  // namespace fpsensor::platform
