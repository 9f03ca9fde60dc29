// The model's side of the simulator's control records (sim/driver/control_codes.h): what a
// fault, a finger record, a query and a log read do to or learn from the model. Shared by every
// host that takes the records, the kernel driver included, so it keeps to what the model's own
// sources may use. Each host adds what is its own: the device files, the frame sources and
// recorded frames, the requests it holds.
#pragma once

#include <cstdint>

#include "sim/driver/control_codes.h"
#include "sim/sim_model.h"

namespace fpsensor::sim::control {

// Win32 error values the records give, besides the driver contract's.
inline constexpr std::uint32_t kErrorNoResources =
    1450;  // a table is full: ERROR_NO_SYSTEM_RESOURCES

// The records' sizes, for hosts that check a request before they copy it.
inline constexpr std::uint32_t kMaxControlInput = sizeof(AttachRecord);
// The largest buffer a request may hand over: a raw frame (IoctlSimAddFrame) or a log read.
inline constexpr std::uint32_t kMaxControlOutput = 1u << 17;
static_assert(kMaxControlOutput >= kRawFrameSize);

// Scripts the fault; 0, kErrorInvalidParameter for a record that names nothing, or
// kErrorNoResources when the fault table is full.
std::uint32_t ApplyFault(SimModel& model, const FaultRecord& r);
// Puts the finger on or lifts it (now or at a poll); kErrorDeviceNotConnected when no sensor is
// attached at the index.
std::uint32_t ApplyFinger(SimModel& model, const FingerRecord& r);
// Unplugs the sensor; kErrorDeviceNotConnected when none is attached at the index.
std::uint32_t ApplyDetach(SimModel& model, const IndexRecord& r);
// Fills what the model knows of the sensor at a valid index; source, recordedFrames and
// pendingRequests are the host's to fill.
void QueryModel(const SimModel& model, int index, QueryRecord& q);
// Writes a LogHeader and the entries from `first` that fit into out (outputSize bytes, at least
// a header's); returns the bytes written.
std::uint32_t ReadLog(const SimModel& model, std::uint32_t first, std::uint8_t* out,
                      std::uint32_t outputSize);

inline bool ValidIndex(std::uint32_t index) {
  return index < static_cast<std::uint32_t>(kMaxDevices);
}

}  // namespace fpsensor::sim::control
