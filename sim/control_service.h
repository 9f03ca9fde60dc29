// The simulator's control records (sim/driver/control_codes.h) taken by a host that runs the
// model in-process, as the simulated driver takes them on \\.\FPSIM: attach and detach, the
// finger, faults, recorded frames, the traffic log, the state of a sensor, reset. On Linux the
// environment simulator serves them on its control socket; the answers and the Win32 error
// values are the driver's, so one control tool reads both.
#pragma once

#include <cstdint>

#include "platform/control_socket.h"
#include "sim/sim_driver_port.h"

namespace fpsensor::sim {

class ControlService final : public platform::ControlHandler {
 public:
  explicit ControlService(ScopedSimulator& simulator) : sim_(simulator) {}

  // Every record is checked for its size and fields before it is used; 0 or a Win32 error value.
  std::uint32_t HandleControl(std::uint32_t code, const std::uint8_t* input,
                              std::uint32_t inputSize, std::uint8_t* output,
                              std::uint32_t outputSize, std::uint32_t* returned) override;

 private:
  std::uint32_t Attach(const std::uint8_t* input, std::uint32_t inputSize);

  ScopedSimulator& sim_;
};

}  // namespace fpsensor::sim
