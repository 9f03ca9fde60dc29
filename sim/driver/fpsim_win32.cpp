// fpsim on Windows: the simulated driver's control device, and its service.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "sim/driver/control_codes.h"
#include "sim/driver/fpsim_channel.h"

namespace fpsensor::sim::control {

const char kChannelUsageText[] = "";

// The buffer starts zeroed, so a number the system has no message for gives an empty string.
// Inserts are ignored because no arguments are passed for placeholders such as %1.
std::string ErrorText(std::uint32_t error) {
  char text[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                 text, sizeof text - 1, nullptr);
  // System messages end in a line break, which would split the line that Fail prints; the loop
  // takes off the newline and then the carriage return, and stops at the start of an empty text.
  for (char* p = text + std::strlen(text); p > text && (p[-1] == '\n' || p[-1] == '\r'); --p) {
    p[-1] = '\0';
  }
  return text;
}

bool TakeChannelOptions(int& /*argc*/, char**& /*argv*/, std::string* /*why*/) {
  return true;  // one control device: nothing to choose
}

namespace {

// Closes the handle on each return path of InstallDriver and RemoveDriver. It may hold null, since
// it is built straight from the call's result and tested afterwards; copying is off so that no
// handle is closed twice.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h) : h_(h) {}
  ~ServiceHandle() {
    if (h_ != nullptr) {
      CloseServiceHandle(h_);
    }
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

}  // namespace

int InstallDriver(const char* sysPath) {
  char full[MAX_PATH] = {};
  // The service manager stores the path and uses it later, when this program's current directory
  // no longer applies, so it must be absolute.
  const DWORD n = GetFullPathNameA(sysPath, sizeof full, full, nullptr);
  // Zero means failure; a value of at least the buffer size is the length that would have been
  // needed.
  if (n == 0 || n >= sizeof full) {
    return Fail("cannot resolve the driver path", GetLastError());
  }
  // CreateServiceA does not check that the file exists, so a wrong path would otherwise register a
  // service that cannot start.
  if (GetFileAttributesA(full) == INVALID_FILE_ATTRIBUTES) {
    std::fprintf(stderr, "fpsim: no driver file at %s\n", full);
    return kFailed;
  }
  ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (manager.get() == nullptr) {
    return Fail("cannot open the service manager", GetLastError());
  }
  ServiceHandle service(CreateServiceA(manager.get(), kServiceName, "Simulated FPUSB sensor driver",
                                       SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, full, nullptr,
                                       nullptr, nullptr, nullptr, nullptr));
  if (service.get() == nullptr) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_EXISTS) {
      std::fprintf(stderr, "fpsim: the service %s is already installed; run fpsim remove first\n",
                   kServiceName);
      return kFailed;
    }
    return Fail("cannot create the driver service", error);
  }
  std::printf("installed service %s: kernel driver, auto start, %s\n", kServiceName, full);
  // A failed start leaves the service registered, so a second install then reports that it already
  // exists; remove clears it first.
  if (!StartServiceA(service.get(), 0, nullptr)) {
    return Fail("installed, but the driver did not start", GetLastError());
  }
  std::printf("started the driver; control device %s\n", kControlPath);
  return 0;
}

int RemoveDriver() {
  ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (manager.get() == nullptr) {
    return Fail("cannot open the service manager", GetLastError());
  }
  ServiceHandle service(OpenServiceA(manager.get(), kServiceName, SERVICE_ALL_ACCESS));
  if (service.get() == nullptr) {
    return Fail("the driver service is not installed", GetLastError());
  }
  SERVICE_STATUS status{};
  // A driver that is not running is no obstacle to deletion; any other stop failure ends the
  // command with the service still registered.
  if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    std::printf("stopped the driver\n");
  } else if (GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
    return Fail("cannot stop the driver", GetLastError());
  }
  if (!DeleteService(service.get())) {
    return Fail("cannot delete the driver service", GetLastError());
  }
  std::printf("removed service %s\n", kServiceName);
  return 0;
}

// openError keeps the reason from the constructor apart from lastError, which each Send
// overwrites.
struct ControlDevice::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD openError = 0;
  mutable DWORD lastError = 0;
};

ControlDevice::ControlDevice() : impl_(std::make_unique<Impl>()) {
  impl_->h = CreateFileA(kControlPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (impl_->h == INVALID_HANDLE_VALUE) {
    impl_->openError = GetLastError();
  }
}

ControlDevice::~ControlDevice() {
  if (impl_->h != INVALID_HANDLE_VALUE) {
    CloseHandle(impl_->h);
  }
}

bool ControlDevice::Open() const {
  return impl_->h != INVALID_HANDLE_VALUE;
}

int ControlDevice::SayWhyNotOpen() const {
  return Fail(
      "cannot open the control device \\\\.\\FPSIM (is the driver installed and"
      " running? see fpsim install)",
      impl_->openError);
}

bool ControlDevice::Send(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                         std::uint32_t outSize, std::uint32_t* returned) const {
  // The call below is synchronous, with no OVERLAPPED, so count is final when it returns.
  DWORD count = 0;
  const BOOL ok =
      DeviceIoControl(impl_->h, code, const_cast<void*>(in), inSize, out, outSize, &count, nullptr);
  impl_->lastError = ok ? 0 : GetLastError();
  if (returned != nullptr) {
    *returned = count;
  }
  return ok != FALSE;
}

std::uint32_t ControlDevice::LastError() const {
  return impl_->lastError;
}

}  // namespace fpsensor::sim::control
