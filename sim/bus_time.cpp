/*
 * Turns a control code into whole milliseconds of bus time, leaving a pipe read's remainder with
 * the caller.
 */
#include "sim/bus_time.h"

#include "usb/driver_contract.h"

namespace fpsensor::sim {

std::uint32_t BusTimeMs(std::uint32_t code, std::uint32_t outputSize, std::uint64_t* carry) {
  switch (code) {
    case IoctlVendorRequest:
    case IoctlGetDeviceDescriptor:
      return kControlBusMs;
    case IoctlReadPipe: {
      *carry += std::uint64_t{outputSize} * kFrameBusMs;
      // From an empty carry, one whole frame gives 100 and leaves 0.
      const auto ms = static_cast<std::uint32_t>(*carry / kRawFrameSize);
      *carry %= kRawFrameSize;
      return ms;
    }
    default:
      return 0;
  }
}

}  // namespace fpsensor::sim
