// Time for the library: a 32-bit millisecond tick count that wraps like the Windows one, and
// sleeping. Process-wide; tests install a ManualClock so that time-outs need no real waiting.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace fpsensor::platform {

class Clock {
 public:
  // Milliseconds since an arbitrary start, wrapping at 2^32: compare ticks by unsigned
  // subtraction, never by order.
  virtual std::uint32_t TickCount() = 0;
  virtual void Sleep(std::uint32_t ms) = 0;

 protected:
  ~Clock() = default;
};

// The clock in use: the installed one, else the system's.
Clock& CurrentClock();
// Installs a clock for the whole process (not owned); nullptr restores the system's.
void InstallClock(Clock* clock);
// The system's real clock: GetTickCount and Sleep on Windows, the steady clock elsewhere.
Clock& SystemClock();

// A clock whose time moves only when told to, or by the time a caller asks it to sleep; Sleep
// returns at once. Safe to use from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint32_t start = 0) : now_(start) {}

  std::uint32_t TickCount() override;
  // Advances the time by ms and returns at once; the request is recorded.
  void Sleep(std::uint32_t ms) override;

  void Advance(std::uint32_t ms);
  void Set(std::uint32_t ticks);
  // Every Sleep request so far, oldest first.
  std::vector<std::uint32_t> Sleeps() const;

 private:
  mutable std::mutex mutex_;
  std::uint32_t now_;
  std::vector<std::uint32_t> sleeps_;
};

}  // namespace fpsensor::platform
