// The driver port: the four operating-system calls through which the library reaches the kernel
// driver. Process-wide; tests and tools install the device simulator in place of the real one.
#pragma once

#include <cstdint>

#include "platform/thread.h"

namespace fpsensor::platform {

using DriverHandle = std::uintptr_t;
inline constexpr DriverHandle kInvalidDriverHandle = ~DriverHandle{0};

class DriverPort {
 public:
  // kInvalidDriverHandle when the device file does not open; LastError() then says why.
  virtual DriverHandle Open(const char* path) = 0;
  // True when the driver accepted the request. The byte count it reports is never needed.
  virtual bool Control(DriverHandle handle, std::uint32_t code, const void* input,
                       std::uint32_t inputSize, void* output, std::uint32_t outputSize) = 0;
  virtual void Close(DriverHandle handle) = 0;
  // The error of the last refused Open or Control on the calling thread.
  virtual std::uint32_t LastError() = 0;
  // Makes a synchronous Control that `thread` is blocked in return false soon, LastError() then
  // being kErrorOperationAborted on that thread. A request not yet issued is not affected.
  virtual void CancelRequestsOf(ThreadId /*thread*/) {}

 protected:
  ~DriverPort() = default;
};

// The time by which the calling thread's requests must have come back. Every port bounds each
// Control by it, besides its own per-transfer limits: a request still pending when it passes is
// cancelled and fails with kPortErrorSemTimeout. A request issued after it has passed still gets
// kLateRequestMs, so the clean-up after a time-out (capture off, the lock released) can reach a
// device that answers.
inline constexpr std::uint32_t kLateRequestMs = 50;

class RequestDeadline {
 public:
  // Bounds the calling thread's requests to ms milliseconds from now (on the current clock)
  // for the object's life. Nested deadlines: the earliest holds.
  explicit RequestDeadline(std::uint32_t ms);
  ~RequestDeadline();
  RequestDeadline(const RequestDeadline&) = delete;
  RequestDeadline& operator=(const RequestDeadline&) = delete;

 private:
  bool had_ = false;
  std::uint32_t previous_ = 0;
};

// How long a request the calling thread issues now may take: kWaitForever without a deadline,
// else what is left of it, at least kLateRequestMs.
std::uint32_t RequestTimeLeft();

// The port in use: the installed one, else the platform's own.
DriverPort& CurrentDriverPort();
// Installs a port for the whole process (not owned); nullptr restores the platform's own.
void InstallDriverPort(DriverPort* port);
// The platform's own port: the real driver on Windows; on Linux the attached sensors through
// libusb, and with none attached every device file is missing.
DriverPort& SystemDriverPort();

}  // namespace fpsensor::platform
