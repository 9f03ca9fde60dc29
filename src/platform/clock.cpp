/*
 * Selects the process-wide clock through one atomic pointer and keeps the manual clock's time and
 * sleep record behind a mutex.
 */
#include "platform/clock.h"

#include <atomic>

namespace fpsensor::platform {
namespace {
std::atomic<Clock*> g_installed{nullptr};
}  // namespace

Clock& CurrentClock() {
  Clock* clock = g_installed.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : SystemClock();
}

void InstallClock(Clock* clock) {
  // A caller may still hold a reference to the previous clock, so that clock must outlive such
  // use.
  g_installed.store(clock, std::memory_order_release);
}

std::uint32_t ManualClock::TickCount() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::Sleep(std::uint32_t ms) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(ms);
  // Unsigned, so it wraps: 0xFFFFFFF0 plus 0x20 gives 0x10.
  now_ += ms;
}

void ManualClock::Advance(std::uint32_t ms) {
  std::lock_guard lock(mutex_);
  now_ += ms;
}

void ManualClock::Set(std::uint32_t ticks) {
  std::lock_guard lock(mutex_);
  now_ = ticks;
}

std::vector<std::uint32_t> ManualClock::Sleeps() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released.
  return sleeps_;
}

}  // namespace fpsensor::platform
