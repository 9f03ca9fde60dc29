// The simulator benchmark cases' pieces, shared by the Google Benchmark program (Linux) and the
// timing harness that runs in both builds: a sensor state that renders a well-exposed finger, and
// the vendor request blocks of a frame.
#pragma once

#include <cstdint>

#include "sim/sim_model.h"
#include "usb/device_ids.h"

namespace fpsensor::bench {

inline sim::SensorState WellExposed() {
  sim::SensorState state;
  state.fingerByte = 1;
  state.registers[kRegExposureHigh] = 0;
  state.registers[kRegExposureLow] = 150;
  state.registers[kRegGain] = 30;
  return state;
}

inline VendorRequest Request(std::uint8_t request, std::uint16_t value) {
  VendorRequest block{};
  block.direction = kDirOut;
  block.requestType = kRequestTypeVendor;
  block.request = request;
  block.value[0] = static_cast<std::uint8_t>(value);
  block.value[1] = static_cast<std::uint8_t>(value >> 8);
  return block;
}

}  // namespace fpsensor::bench
