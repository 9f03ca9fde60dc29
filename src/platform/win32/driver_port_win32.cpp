// The real kernel driver, reached through its device files.
#include <windows.h>

#include "platform/driver_port.h"
#include "usb/driver_contract.h"

namespace fpsensor::platform {
namespace {

class Win32DriverPort final : public DriverPort {
 public:
  DriverHandle Open(const char* path) override {
    HANDLE handle = CreateFileA(path, kOpenAccess, kOpenShare, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      return kInvalidDriverHandle;
    }
    return reinterpret_cast<DriverHandle>(handle);
  }
  bool Control(DriverHandle handle, std::uint32_t code, const void* input, std::uint32_t inputSize,
               void* output, std::uint32_t outputSize) override {
    DWORD returned = 0;
    return DeviceIoControl(reinterpret_cast<HANDLE>(handle), code, const_cast<void*>(input),
                           inputSize, output, outputSize, &returned, nullptr) != FALSE;
  }
  void Close(DriverHandle handle) override { CloseHandle(reinterpret_cast<HANDLE>(handle)); }
  std::uint32_t LastError() override { return GetLastError(); }
  void CancelRequestsOf(ThreadId thread) override {
    HANDLE handle = OpenThread(THREAD_TERMINATE, FALSE, static_cast<DWORD>(thread));
    if (handle != nullptr) {
      CancelSynchronousIo(handle);
      CloseHandle(handle);
    }
  }
};

}  // namespace

DriverPort& SystemDriverPort() {
  static Win32DriverPort port;
  return port;
}

}  // namespace fpsensor::platform
