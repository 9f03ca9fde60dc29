// Hosts the simulator in-process: a driver port that serialises every call into one model, and a
// scoped installer for tests and tools.
#pragma once

#include <mutex>
#include <utility>

#include "platform/driver_port.h"
#include "sim/sim_model.h"

namespace fpsensor::sim {

class SimDriverPort final : public platform::DriverPort {
 public:
  explicit SimDriverPort(SimModel& model) : model_(model) {}

  platform::DriverHandle Open(const char* path) override;
  bool Control(platform::DriverHandle handle, std::uint32_t code, const void* input,
               std::uint32_t inputSize, void* output, std::uint32_t outputSize) override;
  void Close(platform::DriverHandle handle) override;
  std::uint32_t LastError() override;

  // Runs f(model) under the port's lock, so a test may look at or change the model while other
  // threads use the port.
  template <typename F>
  decltype(auto) With(F&& f) {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::forward<F>(f)(model_);
  }

 private:
  SimModel& model_;
  std::mutex mutex_;
};

// Owns a model and its port and installs the port process-wide for its lifetime.
class ScopedSimulator {
 public:
  ScopedSimulator();
  ~ScopedSimulator();
  ScopedSimulator(const ScopedSimulator&) = delete;
  ScopedSimulator& operator=(const ScopedSimulator&) = delete;

  SimDriverPort& port() { return port_; }
  template <typename F>
  decltype(auto) With(F&& f) {
    return port_.With(std::forward<F>(f));
  }
  // Attaches a device with the build's accepted vendor and primary product identifiers.
  void PlugDefault(int index);

 private:
  SimModel model_;
  SimDriverPort port_{model_};
};

}  // namespace fpsensor::sim
