// The time a full-speed USB bus takes to carry a request, for the hosts that pace the simulator
// like a device: about 1 ms a control transfer, 100 ms a whole raw frame. Model code: no
// operating-system call, so the kernel driver shares it.
#pragma once

#include <cstdint>

namespace fpsensor::sim {

// The time a whole raw frame (kRawFrameSize bytes) takes.
inline constexpr std::uint32_t kFrameBusMs = 100;
// One control transfer: a vendor request or the descriptor.
inline constexpr std::uint32_t kControlBusMs = 1;

// Milliseconds for an accepted request with this control code and output size: a vendor request
// or the descriptor kControlBusMs, a pipe read its share of kFrameBusMs, carrying what rounding
// leaves over in *carry (byte-milliseconds, one per device or port) so a whole frame takes
// kFrameBusMs however it is cut; the lock and the unlock stay in the driver and take none.
std::uint32_t BusTimeMs(std::uint32_t code, std::uint32_t outputSize, std::uint64_t* carry);

}  // namespace fpsensor::sim
