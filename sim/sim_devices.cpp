// Devices and their descriptors, device files and handles, and the exclusive-access lock.
#include <cstring>

#include "sim/sim_model.h"
#include "sim/sim_model_impl.h"

namespace fpsensor::sim {
namespace {

// The device index of a device-file path, or -1 when the path is not one. Only the form the
// library prints is accepted: the prefix, then an unsigned 16-bit decimal without leading zeros.
long ParsePath(const char* path) {
  constexpr std::size_t prefix = sizeof kDevicePathPrefix - 1;
  if (path == nullptr || std::strncmp(path, kDevicePathPrefix, prefix) != 0) {
    return -1;
  }
  const char* digits = path + prefix;
  long value = 0;
  std::size_t count = 0;
  for (; digits[count] != '\0'; ++count) {
    const char c = digits[count];
    // The count == 5 test stops at a sixth digit, so value stays at or below 99999 and fits a
    // 32-bit long; "65536" gets through the loop and fails the range test after it. "0" is
    // accepted, while "07" fails at its second digit.
    if (c < '0' || c > '9' || count == 5 || (count == 1 && digits[0] == '0')) {
      return -1;
    }
    value = value * 10 + (c - '0');
  }
  return count == 0 || value > 0xFFFF ? -1 : value;
}

}  // namespace

// The low bits of a handle pick the slot and the whole value must then match, so a closed handle
// whose slot was reused is turned away by its older serial.
SimModel::Impl::Handle* SimModel::Impl::FindHandle(SimHandle value) {
  Handle& h = handles[value & kSlotMask];
  return h.used && h.value == value ? &h : nullptr;
}

std::uint32_t SimModel::Impl::Open(const char* path, TrafficEntry& entry, SimHandle* handle) {
  const long parsed = ParsePath(path);
  // Recorded before the checks, so a failed open still shows the index asked for, or -1 for a
  // malformed path.
  entry.device = static_cast<int>(parsed);
  if (parsed < 0 || parsed >= kMaxDevices || !devices[parsed].present) {
    return kErrorFileNotFound;
  }
  const int index = static_cast<int>(parsed);
  if (Refused(index, SimKind::kOpen, 0)) {
    return kErrorGenFailure;
  }
  for (std::size_t slot = 0; slot < kMaxHandles; ++slot) {
    Handle& h = handles[slot];
    if (h.used) {
      continue;
    }
    // Serials run from 1 to kSerialMax and skip 0: at kSerialMax the remainder is 0, and adding 1
    // starts again at 1.
    serial = serial % kSerialMax + 1;
    h.used = true;
    h.value = (serial << kSlotBits) | slot;
    h.device = index;
    // Ties the handle to this plug-in of the device; Plug and Unplug both move the device's count
    // on and leave the handle's behind.
    h.generation = devices[index].generation;
    *handle = h.value;
    entry.handle = h.value;
    return 0;
  }
  return kErrorTooManyOpenFiles;
}

std::uint32_t SimModel::Impl::Descriptor(int index, const void* input, std::uint32_t inputSize,
                                         std::uint8_t* output, std::uint32_t outputSize,
                                         TrafficEntry& entry) {
  // The input is not needed; the only one allowed besides none is the output buffer itself.
  if (output == nullptr || outputSize < kDeviceDescriptorSize ||
      (inputSize != 0 && (input != output || inputSize > outputSize))) {
    return kErrorInvalidParameter;
  }
  if (Refused(index, SimKind::kDescriptor, 0)) {
    return kErrorGenFailure;
  }
  const DeviceConfig& c = devices[index].config;
  // Bytes not set below stay 0, among them iSerialNumber, where 0 means there is no serial string.
  std::uint8_t desc[kDeviceDescriptorSize] = {};
  desc[0] = kDeviceDescriptorSize;  // bLength
  desc[1] = 1;                      // bDescriptorType: device
  PutLe16(desc + kDescBcdUsb, c.bcdUsb);
  desc[4] = 0xFF;  // bDeviceClass: vendor-specific
  desc[7] = 64;    // bMaxPacketSize0
  PutLe16(desc + kDescVendor, c.vendor);
  PutLe16(desc + kDescProduct, c.product);
  PutLe16(desc + kDescBcdDevice, c.bcdDevice);
  desc[14] = 1;  // iManufacturer
  desc[15] = 2;  // iProduct
  desc[17] = 1;  // bNumConfigurations
  std::memcpy(output, desc, sizeof desc);
  // Logs as many leading bytes as entry.data holds; it must not be larger than desc, or this would
  // read past the end.
  std::memcpy(entry.data, desc, sizeof entry.data);
  return 0;
}

std::uint32_t SimModel::Impl::Lock(int index, SimHandle handle, bool lock) {
  if (Refused(index, lock ? SimKind::kLock : SimKind::kUnlock, 0)) {
    return kErrorGenFailure;
  }
  Device& d = devices[index];
  if (lock) {
    // The same handle may lock again; any other waits for the holder.
    if (d.heldElsewhere || (d.lockHolder != kInvalidSimHandle && d.lockHolder != handle)) {
      return kErrorBusy;
    }
    // Locks are not counted: a handle that locks twice frees the device with one unlock.
    d.lockHolder = handle;
    return 0;
  }
  if (d.lockHolder == handle) {
    d.lockHolder = kInvalidSimHandle;
    return 0;
  }
  // Only the holder releases a held lock; releasing a free one changes nothing.
  if (d.heldElsewhere || d.lockHolder != kInvalidSimHandle) {
    return kErrorBusy;
  }
  return 0;
}

// Starts the device afresh but leaves its frame source and heldElsewhere as they were. Handles
// opened earlier keep their slots, with an older generation, until they are closed.
void SimModel::Plug(int index, const DeviceConfig& config) {
  if (!Impl::ValidIndex(index)) {
    return;
  }
  Impl::Device& d = impl_->devices[index];
  ++d.generation;
  d.present = true;
  d.config = config;
  d.state = SensorState{};
  d.frameOpen = false;
  d.cursor = 0;
  d.lockHolder = kInvalidSimHandle;
  std::memset(d.frame, 0, kRawFrameSize);
}

// Config, state, last frame and lock holder stay as they are until the next Plug replaces them.
void SimModel::Unplug(int index) {
  if (!Impl::ValidIndex(index)) {
    return;
  }
  Impl::Device& d = impl_->devices[index];
  ++d.generation;
  d.present = false;
  ++impl_->stallGeneration;  // its stalled requests are issued again, and fail
}

bool SimModel::Present(int index) const {
  return Impl::ValidIndex(index) && impl_->devices[index].present;
}

// An invalid index gets a spare object shared by all such indexes, so a caller can write through
// the result without a check and no device changes. Plug overwrites the config, so changes made
// here must come after it.
DeviceConfig& SimModel::Config(int index) {
  return Impl::ValidIndex(index) ? impl_->devices[index].config : impl_->sinkConfig;
}

const DeviceConfig& SimModel::Config(int index) const {
  return Impl::ValidIndex(index) ? impl_->devices[index].config : impl_->sinkConfig;
}

SensorState& SimModel::State(int index) {
  return Impl::ValidIndex(index) ? impl_->devices[index].state : impl_->sinkState;
}

const SensorState& SimModel::State(int index) const {
  return Impl::ValidIndex(index) ? impl_->devices[index].state : impl_->sinkState;
}

const std::uint8_t* SimModel::LastFrame(int index) const {
  return Impl::ValidIndex(index) ? impl_->devices[index].frame : nullptr;
}

// Only the pointer is kept, so the source must outlive its use by the device or be replaced first.
void SimModel::SetFrameSource(int index, FrameSource* source) {
  if (Impl::ValidIndex(index)) {
    impl_->devices[index].source = source;
  }
}

void SimModel::Close(SimHandle handle) {
  Impl::Handle* h = impl_->FindHandle(handle);
  if (h == nullptr) {
    return;
  }
  Impl::Device& d = impl_->devices[h->device];
  // A handle from an earlier plug-in must not release the lock of the device now at that index.
  if (d.generation == h->generation && d.lockHolder == handle) {
    d.lockHolder = kInvalidSimHandle;
  }
  *h = Impl::Handle{};
}

// Handles to unplugged devices count too, since Unplug leaves their slots in use.
std::size_t SimModel::OpenHandles() const {
  std::size_t n = 0;
  for (const Impl::Handle& h : impl_->handles) {
    n += h.used ? 1 : 0;
  }
  return n;
}

}  // namespace fpsensor::sim
