#include "platform/driver_port.h"

#include <atomic>

#include "platform/clock.h"

namespace fpsensor::platform {
namespace {
std::atomic<DriverPort*> g_installed{nullptr};

// The calling thread's deadline, as a tick count of the current clock.
thread_local bool t_has_deadline = false;
thread_local std::uint32_t t_deadline = 0;
}  // namespace

RequestDeadline::RequestDeadline(std::uint32_t ms) : had_(t_has_deadline), previous_(t_deadline) {
  const std::uint32_t now = CurrentClock().TickCount();
  // Ticks wrap: an earlier deadline is one whose distance from now is smaller.
  const std::uint32_t leftOfPrevious = had_ ? previous_ - now : kWaitForever;
  const bool previousPassed = had_ && leftOfPrevious > 0x7FFFFFFFu;
  if (!had_ || (!previousPassed && ms < leftOfPrevious)) {
    t_deadline = now + (ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : ms);
  }
  t_has_deadline = true;
}

RequestDeadline::~RequestDeadline() {
  t_has_deadline = had_;
  t_deadline = previous_;
}

std::uint32_t RequestTimeLeft() {
  if (!t_has_deadline) {
    return kWaitForever;
  }
  const std::uint32_t left = t_deadline - CurrentClock().TickCount();
  if (left > 0x7FFFFFFFu || left < kLateRequestMs) {
    return kLateRequestMs;  // passed, or about to
  }
  return left;
}

DriverPort& CurrentDriverPort() {
  DriverPort* port = g_installed.load(std::memory_order_acquire);
  return port != nullptr ? *port : SystemDriverPort();
}

void InstallDriverPort(DriverPort* port) {
  g_installed.store(port, std::memory_order_release);
}

}  // namespace fpsensor::platform
