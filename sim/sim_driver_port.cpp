#include "sim/sim_driver_port.h"

#include "usb/device_ids.h"

namespace fpsensor::sim {
namespace {

static_assert(kInvalidSimHandle == platform::kInvalidDriverHandle);

// Like the operating system's last error: each thread sees its own.
thread_local std::uint32_t t_last_error = 0;

}  // namespace

platform::DriverHandle SimDriverPort::Open(const char* path) {
  std::uint32_t error = 0;
  SimHandle handle = kInvalidSimHandle;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    handle = model_.Open(path, &error);
  }
  if (handle == kInvalidSimHandle) {
    t_last_error = error;
  }
  return handle;
}

bool SimDriverPort::Control(platform::DriverHandle handle, std::uint32_t code, const void* input,
                            std::uint32_t inputSize, void* output, std::uint32_t outputSize) {
  std::uint32_t error = 0;
  bool accepted = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    accepted = model_.Control(handle, code, input, inputSize, output, outputSize, &error);
  }
  if (!accepted) {
    t_last_error = error;
  }
  return accepted;
}

void SimDriverPort::Close(platform::DriverHandle handle) {
  std::lock_guard<std::mutex> hold(mutex_);
  model_.Close(handle);
}

std::uint32_t SimDriverPort::LastError() {
  return t_last_error;
}

ScopedSimulator::ScopedSimulator() {
  platform::InstallDriverPort(&port_);
}

ScopedSimulator::~ScopedSimulator() {
  platform::InstallDriverPort(nullptr);
}

void ScopedSimulator::PlugDefault(int index) {
  DeviceConfig config;
  config.vendor = kAcceptedVendors[0];
  config.product = kProductPrimary;
  With([&](SimModel& model) { model.Plug(index, config); });
}

}  // namespace fpsensor::sim
