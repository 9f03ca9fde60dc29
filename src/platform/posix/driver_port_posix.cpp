// No driver service exists on Linux yet: every device file is missing.
#include "platform/driver_port.h"
#include "usb/driver_contract.h"

namespace fpsensor::platform {
namespace {

class NoDevicePort final : public DriverPort {
 public:
  DriverHandle Open(const char* /*path*/) override {
    last_error_ = kErrorFileNotFound;
    return kInvalidDriverHandle;
  }
  bool Control(DriverHandle /*handle*/, std::uint32_t /*code*/, const void* /*input*/,
               std::uint32_t /*inputSize*/, void* /*output*/,
               std::uint32_t /*outputSize*/) override {
    last_error_ = kErrorInvalidHandle;
    return false;
  }
  void Close(DriverHandle /*handle*/) override {}
  std::uint32_t LastError() override { return last_error_; }

 private:
  static thread_local std::uint32_t last_error_;
};

thread_local std::uint32_t NoDevicePort::last_error_ = 0;

}  // namespace

DriverPort& SystemDriverPort() {
  static NoDevicePort port;
  return port;
}

}  // namespace fpsensor::platform
