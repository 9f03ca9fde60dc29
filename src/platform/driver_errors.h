// The last-error numbers a driver port gives after a refused Open or Control. They are the
// Windows system error values, so the Win32 port passes GetLastError through unchanged and every
// other port speaks the same numbers.
#pragma once

#include <cstdint>

namespace fpsensor::platform {

enum : std::uint32_t {
  kPortErrorInvalidFunction = 1,       // a control code the port does not know
  kPortErrorFileNotFound = 2,          // no such device file
  kPortErrorAccessDenied = 5,          // the device exists but may not be opened by this user
  kPortErrorInvalidHandle = 6,         // not a handle of this port
  kPortErrorNotEnoughMemory = 8,       // the system could not provide a buffer
  kPortErrorGenFailure = 31,           // the device refused the request (stalled it, say)
  kPortErrorNotSupported = 50,         // the system cannot do this on this device
  kPortErrorInvalidParameter = 87,     // buffers that do not fit the control code
  kPortErrorSemTimeout = 121,          // the transfer did not complete within its time limit
  kPortErrorBusy = 170,                // another handle or process holds the exclusive lock
  kPortErrorOperationAborted = 995,    // the request was cancelled
  kPortErrorDeviceNotConnected = 1167  // the device went away
};

// Device files are named by this prefix and a decimal index: "\\.\FPUSB-0" and so on.
inline constexpr char kPortDevicePathPrefix[] = "\\\\.\\FPUSB-";

}  // namespace fpsensor::platform
