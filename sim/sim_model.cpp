// Building the model, and its driver-side entry points: each call is dispatched by control code
// to the concern that answers it, and logged.
#include <cstring>
#include <new>

#include "sim/sim_model.h"
#include "sim/sim_model_impl.h"

namespace fpsensor::sim {

// One zeroed block holds the frames of all devices, and each device points at its own part. A log
// capacity of 0 still allocates one entry, so the pointer is not null and Ready() holds, while
// logCapacity stays 0.
SimModel::Impl::Impl(std::size_t capacity)
    : frames(new (std::nothrow) std::uint8_t[kMaxDevices * kRawFrameSize]()),
      log(new (std::nothrow) TrafficEntry[capacity > 0 ? capacity : 1]),
      logCapacity(capacity) {
  if (!frames) {
    return;  // not Ready()
  }
  for (int i = 0; i < kMaxDevices; ++i) {
    devices[i].frame = frames.get() + static_cast<std::size_t>(i) * kRawFrameSize;
  }
}

// Fills the log entry as far as it gets, so a refused call is logged with what was known by then.
// The order of checks decides the error: handle, then code, then device.
std::uint32_t SimModel::Impl::Control(SimHandle handle, std::uint32_t code, const void* input,
                                      std::uint32_t inputSize, void* output,
                                      std::uint32_t outputSize, TrafficEntry& entry) {
  entry.handle = handle;
  entry.code = code;
  entry.length = outputSize;
  // Looked up early so the entry has its kind even for a bad handle; an unknown code is reported
  // only after the handle proves good.
  const bool known = KindOfCode(code, &entry.kind);
  Handle* h = FindHandle(handle);
  if (h == nullptr) {
    return kErrorInvalidHandle;
  }
  entry.device = h->device;
  if (!known) {
    entry.kind = SimKind::kVendor;
    return kErrorInvalidFunction;
  }
  const Device& d = devices[h->device];
  // The generation ties a handle to one attachment: after a replug at the same index, a device is
  // present but the old handle still fails.
  if (!d.present || d.generation != h->generation) {
    return kErrorDeviceNotConnected;
  }
  auto* out = static_cast<std::uint8_t*>(output);
  switch (entry.kind) {
    case SimKind::kDescriptor:
      return Descriptor(h->device, input, inputSize, out, outputSize, entry);
    case SimKind::kReadPipe:
      return ReadPipe(h->device, input, inputSize, out, outputSize, entry);
    case SimKind::kVendor:
      return Vendor(h->device, input, inputSize, out, outputSize, entry);
    case SimKind::kLock:
    case SimKind::kUnlock:
      if (inputSize != 0 || outputSize != 0) {
        return kErrorInvalidParameter;
      }
      return Lock(h->device, handle, entry.kind == SimKind::kLock);
    case SimKind::kOpen:
      break;
  }
  return kErrorInvalidFunction;
}

// Without exceptions (in the kernel) a failed allocation gives nullptr: the model then is not
// Ready() rather than writing through it.
SimModel::SimModel(std::size_t logCapacity) : impl_(new (std::nothrow) Impl(logCapacity)) {}

bool SimModel::Ready() const {
  return impl_ != nullptr && impl_->frames != nullptr && impl_->log != nullptr;
}

SimModel::~SimModel() = default;

SimHandle SimModel::Open(const char* path, std::uint32_t* error) {
  TrafficEntry entry;
  SimHandle handle = kInvalidSimHandle;
  const std::uint32_t result = impl_->Open(path, entry, &handle);
  entry.accepted = result == 0;
  impl_->Append(entry);
  if (result != 0 && error != nullptr) {
    *error = result;
  }
  return handle;
}

bool SimModel::Control(SimHandle handle, std::uint32_t code, const void* input,
                       std::uint32_t inputSize, void* output, std::uint32_t outputSize,
                       std::uint32_t* error) {
  // Comes before everything else, so a stalled request leaves no log entry and no change in the
  // sensor, and reissuing it runs the whole path once.
  if (impl_->Stalls(handle, code, input, inputSize)) {
    if (error != nullptr) {
      *error = kSimStallError;
    }
    return false;
  }
  TrafficEntry entry;
  const std::uint32_t result =
      impl_->Control(handle, code, input, inputSize, output, outputSize, entry);
  entry.accepted = result == 0;
  impl_->Append(entry);
  // *error is untouched on success, so callers must test the return value first; the port's retry
  // loop may still hold the stall error from an earlier round.
  if (result != 0 && error != nullptr) {
    *error = result;
  }
  return result == 0;
}

}  // namespace fpsensor::sim
