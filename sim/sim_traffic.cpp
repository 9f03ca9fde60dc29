// The traffic log: every driver call, accepted or not, with the first bytes of its data.
#include "sim/sim_model.h"
#include "sim/sim_model_impl.h"

namespace fpsensor::sim {

// On false, *kind is left as the caller set it. SimKind::kOpen never comes out, because an open
// has no control code.
bool KindOfCode(std::uint32_t code, SimKind* kind) {
  switch (code) {
    case IoctlGetDeviceDescriptor:
      *kind = SimKind::kDescriptor;
      return true;
    case IoctlReadPipe:
      *kind = SimKind::kReadPipe;
      return true;
    case IoctlVendorRequest:
      *kind = SimKind::kVendor;
      return true;
    case IoctlLockDevice:
      *kind = SimKind::kLock;
      return true;
    case IoctlUnlockDevice:
      *kind = SimKind::kUnlock;
      return true;
    default:
      return false;
  }
}

std::uint32_t CodeOfKind(SimKind kind) {
  switch (kind) {
    case SimKind::kOpen:
      return 0;
    case SimKind::kDescriptor:
      return IoctlGetDeviceDescriptor;
    case SimKind::kReadPipe:
      return IoctlReadPipe;
    case SimKind::kVendor:
      return IoctlVendorRequest;
    case SimKind::kLock:
      return IoctlLockDevice;
    case SimKind::kUnlock:
      return IoctlUnlockDevice;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is not handled.
  return 0;
}

// A full log keeps its oldest entries and drops the new one; the overflow flag then stays set
// until ClearLog.
void SimModel::Impl::Append(const TrafficEntry& entry) {
  if (logSize == logCapacity) {
    logOverflowed = true;
    return;
  }
  log[logSize++] = entry;
}

std::size_t SimModel::LogSize() const {
  return impl_->logSize;
}

// The reference points into the log itself, so entries appended after a ClearLog overwrite what it
// shows.
const TrafficEntry& SimModel::LogEntry(std::size_t i) const {
  return i < impl_->logSize ? impl_->log[i] : impl_->noEntry;
}

bool SimModel::LogOverflowed() const {
  return impl_->logOverflowed;
}

void SimModel::ClearLog() {
  impl_->logSize = 0;
  impl_->logOverflowed = false;
}

// The request number matters only for vendor calls and is ignored for other kinds. Calls dropped
// by a full log are not counted.
std::size_t SimModel::Count(int index, SimKind kind, std::uint8_t request) const {
  const std::uint32_t code = CodeOfKind(kind);
  std::size_t n = 0;
  for (std::size_t i = 0; i < impl_->logSize; ++i) {
    const TrafficEntry& e = impl_->log[i];
    if (e.device == index && e.code == code && e.kind == kind &&
        (kind != SimKind::kVendor || e.request == request)) {
      ++n;
    }
  }
  return n;
}

}  // namespace fpsensor::sim
