/*
 * Turns each sensor operation into control calls of the driver port on one stored handle. Most
 * operations fill in a VendorRequestDescription and pass it through SendVendorRequest to SendOn,
 * which lays out the 10-byte block; the descriptor, the lock and the pipe reads use control codes
 * of their own. OpenDevice must succeed in opening a handle before anything reaches a device, and
 * ReadFrame combines tag, begin, reads, end and comparison into one transfer. The recursive mutex
 * guards the handle, vendor id and last accepted tag, and lets operations call one another while
 * holding it.
 */
#include "usb/usb_channel.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "usb/device_ids.h"

namespace fpsensor {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Builds the value from single bytes, so neither the host's byte order nor the alignment matters:
// bytes 0x10, 0x01 give 0x0110.
std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

bool AcceptedVendor(std::uint16_t vendor) {
  return vendor == kAcceptedVendors[0] || vendor == kAcceptedVendors[1];
}

// A refused vendor request is always reported as RequestFailed; the driver's last-error value is
// not looked at on this path.
ChannelStatus Status(bool accepted) {
  return accepted ? ChannelStatus::Ok : ChannelStatus::RequestFailed;
}

}  // namespace

// Closes without taking the mutex, so no other thread may still be using the channel when it is
// destroyed.
UsbChannel::~UsbChannel() {
  CloseLocked();
}

// Hands the stored handle to the port unchecked. LockDevice, UnlockDevice and ReadFrame test it
// first; ReadDeviceDescriptor passes on whatever is stored.
bool UsbChannel::Control(std::uint32_t code, const void* input, std::uint32_t inputSize,
                         void* output, std::uint32_t outputSize) {
  return platform::CurrentDriverPort().Control(handle_, code, input, inputSize, output, outputSize);
}

// Apart from the destructor, callers hold mutex_. Resetting the handle makes a second close do
// nothing. The vendor id and the frame tag are left as they were.
void UsbChannel::CloseLocked() {
  if (handle_ != platform::kInvalidDriverHandle) {
    platform::CurrentDriverPort().Close(handle_);
    handle_ = platform::kInvalidDriverHandle;
  }
}

bool UsbChannel::IsOpen() const {
  Lock hold(mutex_);
  return handle_ != platform::kInvalidDriverHandle;
}

// Zero until OpenDevice has read a vendor id; closing the device does not clear it.
std::uint16_t UsbChannel::VendorId() const {
  Lock hold(mutex_);
  return vendor_id_;
}

ChannelStatus UsbChannel::OpenDevice(std::uint32_t index) {
  Lock hold(mutex_);
  // Reopening drops the current handle first, so the channel never holds two, and a failed open
  // leaves it closed.
  CloseLocked();
  char path[kDevicePathMax];
  // Only the low 16 bits of the index count: 65537 opens device 1. The longest path is 10 prefix
  // characters, 5 digits and the terminator, well inside the buffer.
  std::snprintf(path, sizeof path, "%s%u", kDevicePathPrefix,
                static_cast<unsigned>(static_cast<std::uint16_t>(index)));
  handle_ = platform::CurrentDriverPort().Open(path);
  if (handle_ == platform::kInvalidDriverHandle) {
    return ChannelStatus::IoFailed;
  }
  std::uint8_t descriptor[kDeviceDescriptorSize] = {};
  if (ReadDeviceDescriptor(descriptor) != ChannelStatus::Ok ||
      Le16(descriptor + kDescBcdUsb) != kRequiredBcdUsb || Le16(descriptor + kDescBcdDevice) == 0) {
    return ChannelStatus::IoFailed;  // the handle stays open: the caller closes the channel
  }
  std::uint8_t again[kDeviceDescriptorSize] = {};
  if (ReadDeviceDescriptor(again) == ChannelStatus::Ok) {
    vendor_id_ = Le16(again + kDescVendor);
  }
  // A foreign vendor leaves the handle open too, so IsOpen is true although the result is not Ok.
  return AcceptedVendor(vendor_id_) ? ChannelStatus::Ok : ChannelStatus::ForeignVendor;
}

ChannelStatus UsbChannel::CloseDevice() {
  Lock hold(mutex_);
  CloseLocked();
  return ChannelStatus::Ok;
}

ChannelStatus UsbChannel::ReadDeviceDescriptor(std::uint8_t (&descriptor)[kDeviceDescriptorSize]) {
  Lock hold(mutex_);
  // The driver takes the output buffer itself as the input.
  return Control(IoctlGetDeviceDescriptor, descriptor, kDeviceDescriptorSize, descriptor,
                 kDeviceDescriptorSize)
             ? ChannelStatus::Ok
             : ChannelStatus::IoFailed;
}

// Zero stands for a failed descriptor read, so a product id that really is zero cannot be told
// from a failure.
std::uint16_t UsbChannel::GetProductId() {
  Lock hold(mutex_);
  std::uint8_t descriptor[kDeviceDescriptorSize] = {};
  if (ReadDeviceDescriptor(descriptor) != ChannelStatus::Ok) {
    return 0;
  }
  return Le16(descriptor + kDescProduct);
}

ChannelStatus UsbChannel::LockDevice() {
  Lock hold(mutex_);
  if (handle_ == platform::kInvalidDriverHandle) {
    return ChannelStatus::NotReady;
  }
  if (Control(IoctlLockDevice, nullptr, 0, nullptr, 0)) {
    return ChannelStatus::Ok;
  }
  // The last error must be read straight after the failed call, before another port call can
  // replace it. Only the busy code means that somebody else holds the device.
  return platform::CurrentDriverPort().LastError() == kErrorBusy ? ChannelStatus::Busy
                                                                 : ChannelStatus::IoFailed;
}

ChannelStatus UsbChannel::UnlockDevice() {
  Lock hold(mutex_);
  if (handle_ == platform::kInvalidDriverHandle) {
    return ChannelStatus::NotReady;
  }
  return Control(IoctlUnlockDevice, nullptr, 0, nullptr, 0) ? ChannelStatus::Ok
                                                            : ChannelStatus::IoFailed;
}

namespace {

// Takes the handle as a parameter instead of reading the member, which lets ReadFingerState call
// it without the mutex. Value and index go out low byte first: 1896 is 0x0768 and is sent as 0x68,
// 0x07.
bool SendOn(platform::DriverHandle handle, const VendorRequestDescription& d) {
  VendorRequest block = {};
  block.direction = d.direction;
  block.requestType = kRequestTypeVendor;
  block.recipient = 0;
  block.request = d.request;
  block.value[0] = static_cast<std::uint8_t>(d.value);
  block.value[1] = static_cast<std::uint8_t>(d.value >> 8);
  block.index[0] = static_cast<std::uint8_t>(d.index);
  block.index[1] = static_cast<std::uint8_t>(d.index >> 8);
  void* data = d.length != 0 ? d.data : nullptr;
  // The data buffer is passed in the output position for both directions; the direction byte in
  // the block says whether it is read or filled.
  return platform::CurrentDriverPort().Control(handle, IoctlVendorRequest, &block, sizeof block,
                                               data, d.length);
}

}  // namespace

// Since a closed channel accepts everything, an Ok from the request methods does not prove that a
// device is open, and read buffers then keep what the caller put there.
bool UsbChannel::SendVendorRequest(const VendorRequestDescription& d) {
  Lock hold(mutex_);
  if (handle_ == platform::kInvalidDriverHandle) {
    return true;  // a closed channel accepts every request without reaching a device
  }
  return SendOn(handle_, d);
}

// Sends a request without data; the description's defaults supply the host-to-device direction,
// index 0 and length 0.
ChannelStatus UsbChannel::Simple(std::uint8_t request, std::uint16_t value) {
  VendorRequestDescription d;
  d.request = request;
  d.value = value;
  return Status(SendVendorRequest(d));
}

ChannelStatus UsbChannel::FrameBegin() {
  return Simple(ReqFrameBegin, kFrameBeginValue);
}
ChannelStatus UsbChannel::FrameEnd() {
  return Simple(ReqFrameEnd, 0);
}
ChannelStatus UsbChannel::Prepare() {
  return Simple(ReqPrepare, 1);
}

ChannelStatus UsbChannel::SetCaptureSwitch(std::uint32_t on) {
  // Only the low byte decides: 256 switches off, 257 switches on, and the device is sent exactly 0
  // or 1.
  return Simple(ReqCaptureSwitch, (on & 0xFF) != 0 ? 1 : 0);
}

// The finger monitor's poll. It holds the channel's lock only to read the handle, never across
// the driver call: a poll that stalls in the driver must not hold up the host's operations on the
// channel, nor they it. Should the host close the handle meanwhile, the request fails (or, with a
// reused handle value, reaches another device file of the driver) and counts as no finger.
bool UsbChannel::ReadFingerState() {
  std::uint8_t answer[kFingerStateLength] = {};
  VendorRequestDescription d;
  d.direction = kDirIn;
  d.request = ReqFingerState;
  d.value = kFingerStateValue;
  d.length = sizeof answer;
  d.data = answer;
  platform::DriverHandle handle = platform::kInvalidDriverHandle;
  {
    Lock hold(mutex_);
    handle = handle_;
  }
  if (handle == platform::kInvalidDriverHandle) {
    return false;  // a closed channel answers with zeros: no finger
  }
  // Only the first of the four answer bytes is judged, and only the value 1 means a finger. A
  // failed request stops the test before the answer is looked at.
  return SendOn(handle, d) && answer[0] == 1;
}

// The register number travels in the index field and its content as one data byte. Pointing at the
// by-value parameter works because it lives until the request has returned.
ChannelStatus UsbChannel::WriteRegister(std::uint8_t reg, std::uint8_t value) {
  VendorRequestDescription d;
  d.request = ReqRegisterWrite;
  d.value = kRegisterWriteValue;
  d.index = reg;
  d.length = 1;
  d.data = &value;
  return Status(SendVendorRequest(d));
}

ChannelStatus UsbChannel::WriteSetupRegisters() {
  // Held across both writes so that no other locked operation slips in between; the writes lock
  // again, which the recursive mutex allows.
  Lock hold(mutex_);
  if (WriteRegister(kRegSetup1, 12) != ChannelStatus::Ok) {
    return ChannelStatus::RequestFailed;
  }
  return WriteRegister(kRegSetup2, 2);
}

ChannelStatus UsbChannel::WriteExposure(std::uint32_t value) {
  Lock hold(mutex_);
  // Truncates to 16 bits before applying the minimum, so 65541 becomes 5 and then 10. The result
  // is split over two registers, high byte first: 300 is 0x012C and is written as 1, then 0x2C. If
  // the second write fails, the first has already been sent.
  std::uint16_t e = static_cast<std::uint16_t>(value);
  if (e < 10) {
    e = 10;
  }
  if (WriteRegister(kRegExposureHigh, static_cast<std::uint8_t>(e >> 8)) != ChannelStatus::Ok) {
    return ChannelStatus::RequestFailed;
  }
  return WriteRegister(kRegExposureLow, static_cast<std::uint8_t>(e & 0xFF));
}

ChannelStatus UsbChannel::WriteGain(std::uint32_t value) {
  // Cut to 8 bits before the minimum is applied: 300 becomes 44, while 256 becomes 0 and is raised
  // to 30.
  std::uint8_t g = static_cast<std::uint8_t>(value);
  if (g < 30) {
    g = 30;
  }
  return WriteRegister(kRegGain, g);
}

// Neither type nor length is checked: the buffer must hold length bytes. StringBlockSize gives the
// block sizes, 42 bytes for type 2 and 52 for the others.
ChannelStatus UsbChannel::ReadStoredString(std::uint16_t type, std::uint32_t length, void* buffer) {
  VendorRequestDescription d;
  d.direction = kDirIn;
  d.request = ReqStringRead;
  d.value = type;
  d.length = length;
  d.data = buffer;
  return Status(SendVendorRequest(d));
}

ChannelStatus UsbChannel::WriteStoredString(std::uint16_t type, std::uint32_t length,
                                            const void* buffer) {
  VendorRequestDescription d;
  d.direction = kDirOut;
  d.request = ReqStringWrite;
  d.value = type;
  d.length = length;
  // Host-to-device data is only read by the driver.
  d.data = const_cast<void*>(buffer);
  return Status(SendVendorRequest(d));
}

// On failure both outputs stay untouched. On a closed channel the zeroed answer comes through as
// two zeros with Ok. Bytes 34 12 78 56 in hex yield 0x1234 and 0x5678.
ChannelStatus UsbChannel::ReadWordPair(std::uint8_t request, std::uint32_t& first,
                                       std::uint32_t& second) {
  std::uint8_t answer[kWordPairLength] = {};
  VendorRequestDescription d;
  d.direction = kDirIn;
  d.request = request;
  d.length = sizeof answer;
  d.data = answer;
  if (!SendVendorRequest(d)) {
    return ChannelStatus::RequestFailed;
  }
  first = Le16(answer);
  second = Le16(answer + 2);
  return ChannelStatus::Ok;
}

ChannelStatus UsbChannel::ReadWordPairA(std::uint32_t& first, std::uint32_t& second) {
  return ReadWordPair(ReqReadWordPairA, first, second);
}

ChannelStatus UsbChannel::ReadWordPairB(std::uint32_t& first, std::uint32_t& second) {
  return ReadWordPair(ReqReadWordPairB, first, second);
}

ChannelStatus UsbChannel::WriteWordPair(std::uint32_t first, std::uint32_t second) {
  // Only the low 16 bits of each argument are sent, low byte first: 0x12345 goes out as 0x45,
  // 0x23.
  std::uint8_t data[kWordPairLength] = {
      static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(first >> 8),
      static_cast<std::uint8_t>(second), static_cast<std::uint8_t>(second >> 8)};
  VendorRequestDescription d;
  d.request = ReqWriteWordPair;
  d.length = sizeof data;
  d.data = data;
  return Status(SendVendorRequest(d));
}

ChannelStatus UsbChannel::WriteFlags(std::uint32_t first, std::uint32_t second) {
  // An argument counts as set only when it is exactly 1: (1, 1) gives 3, (0, 1) gives 2, and (2,
  // 0) gives 0.
  std::uint8_t flags = static_cast<std::uint8_t>((first == 1 ? 1 : 0) | (second == 1 ? 2 : 0));
  VendorRequestDescription d;
  d.request = ReqWriteFlags;
  d.length = 1;
  d.data = &flags;
  return Status(SendVendorRequest(d));
}

ChannelStatus UsbChannel::SendFrameTag() {
  Lock hold(mutex_);
  std::uint8_t tag[kFrameTagSize];
  tags_.Next(tag);
  VendorRequestDescription d;
  d.request = ReqFrameTag;
  d.length = sizeof tag;
  d.data = tag;
  if (!SendVendorRequest(d)) {
    return ChannelStatus::RequestFailed;
  }
  // Stored only after the request was accepted, so frame_tag_ stays the tag the device was last
  // given. A closed channel accepts the request too, and the tag is stored then as well.
  std::memcpy(frame_tag_, tag, sizeof tag);
  return ChannelStatus::Ok;
}

// Packs tag bytes 0 to 3 into the first word and 4 to 7 into the second, lowest byte first. The
// casts come before the shifts so that a high top byte does not land in the sign bit of an int.
// Until a tag has been accepted both words are zero.
ChannelStatus UsbChannel::GetFrameTag(std::uint32_t (&words)[2]) {
  Lock hold(mutex_);
  for (std::size_t w = 0; w < 2; ++w) {
    const std::uint8_t* p = frame_tag_ + 4 * w;
    words[w] = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
               (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
  return ChannelStatus::Ok;
}

// The smallest size accepted is 121166 bytes: the tag area starts at 301 * 402 + 100 = 121102 and
// covers 64 samples.
ChannelStatus UsbChannel::ReadFrame(std::uint8_t* buffer, std::size_t size) {
  // A buffer too short to hold the tag area could not be checked without reading past its end.
  if (buffer == nullptr || size < kTagAreaOffset + kTagBits) {
    return ChannelStatus::NotReady;
  }
  Lock hold(mutex_);
  // Filling first means an early failure leaves 0xFF instead of an older image. A read that fails
  // midway leaves the parts already copied in place, so the status must be checked.
  std::memset(buffer, 0xFF, size);
  if (handle_ == platform::kInvalidDriverHandle) {
    return ChannelStatus::IoFailed;
  }
  // A refused tag leaves the previous one stored; the frame is then compared with that.
  SendFrameTag();
  // Once this is accepted, every way out below sends FrameEnd, so the device is not left inside a
  // frame. A refused begin needs none.
  if (FrameBegin() != ChannelStatus::Ok) {
    return ChannelStatus::RequestFailed;
  }
  // The driver writes into this block, and a part is copied on only after its read succeeded, so a
  // failed read never touches the caller's buffer.
  std::unique_ptr<std::uint8_t[]> staging(new (std::nothrow) std::uint8_t[kMaxPipeRead]());
  if (!staging) {
    FrameEnd();
    return ChannelStatus::IoFailed;
  }
  const std::size_t whole = size / kMaxPipeRead;
  const std::size_t rest = size % kMaxPipeRead;
  const std::uint32_t pipe = 0;
  // The last pass reads the remainder: a full frame of 121344 bytes takes one read of 65472 and
  // one of 55872. The driver gets no offset, so the parts must be read in order.
  for (std::size_t i = 0; i <= whole; ++i) {
    const std::size_t length = i < whole ? kMaxPipeRead : rest;
    if (!Control(IoctlReadPipe, &pipe, sizeof pipe, staging.get(),
                 static_cast<std::uint32_t>(length))) {
      FrameEnd();
      return ChannelStatus::IoFailed;
    }
    std::memcpy(buffer + i * kMaxPipeRead, staging.get(), length);
  }
  staging.reset();
  if (FrameEnd() != ChannelStatus::Ok) {
    return ChannelStatus::RequestFailed;
  }
  std::uint8_t seen[kFrameTagSize];
  ReadTagFromFrame(buffer, seen);
  // A wrong tag is not reported as an error: the result is still Ok and only the all-0xFF buffer
  // shows that the frame was rejected, so callers have to look at the content.
  if (std::memcmp(seen, frame_tag_, kFrameTagSize) != 0) {
    std::memset(buffer, 0xFF, size);
  }
  return ChannelStatus::Ok;
}

}  // namespace fpsensor
