#include "platform/driver_port.h"

#include <atomic>

namespace fpsensor::platform {
namespace {
std::atomic<DriverPort*> g_installed{nullptr};
}  // namespace

DriverPort& CurrentDriverPort() {
  DriverPort* port = g_installed.load(std::memory_order_acquire);
  return port != nullptr ? *port : SystemDriverPort();
}

void InstallDriverPort(DriverPort* port) {
  g_installed.store(port, std::memory_order_release);
}

}  // namespace fpsensor::platform
