// UsbChannel: the device-access object of one sensor. It holds the driver handle of at most one
// open device, identifies the device, takes and releases the driver's exclusive-access lock, and
// carries the vendor requests and the raw frame transfer. Every device operation is one call of
// the driver port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/driver_port.h"
#include "usb/driver_contract.h"
#include "usb/frame_tag.h"

namespace fpsensor {

enum class ChannelStatus : std::uint8_t {
  Ok = 0,
  RequestFailed = 1,
  IoFailed = 2,
  NotReady = 6,
  Busy = 8,
  ForeignVendor = 9,
};

// A vendor request as SendVendorRequest takes it. `data` is read from for host-to-device requests
// and written to for device-to-host ones; it may be null only when `length` is 0.
struct VendorRequestDescription {
  std::uint8_t direction = kDirOut;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint32_t length = 0;
  void* data = nullptr;
};

class UsbChannel {
 public:
  UsbChannel() = default;
  ~UsbChannel();
  UsbChannel(const UsbChannel&) = delete;
  UsbChannel& operator=(const UsbChannel&) = delete;

  // Identification and the lock.
  ChannelStatus OpenDevice(std::uint32_t index);
  ChannelStatus CloseDevice();
  ChannelStatus ReadDeviceDescriptor(std::uint8_t (&descriptor)[kDeviceDescriptorSize]);
  std::uint16_t GetProductId();
  ChannelStatus LockDevice();
  ChannelStatus UnlockDevice();
  bool IsOpen() const;
  std::uint16_t VendorId() const;

  // Vendor requests. On a closed channel a request counts as accepted without a driver call.
  bool SendVendorRequest(const VendorRequestDescription& description);
  ChannelStatus FrameBegin();
  ChannelStatus FrameEnd();
  ChannelStatus Prepare();
  ChannelStatus SetCaptureSwitch(std::uint32_t on);
  // Safe to call while another thread runs the other operations; never waits for their driver
  // calls, nor they for its.
  bool ReadFingerState();
  ChannelStatus WriteSetupRegisters();
  ChannelStatus WriteExposure(std::uint32_t value);
  ChannelStatus WriteGain(std::uint32_t value);
  ChannelStatus ReadStoredString(std::uint16_t type, std::uint32_t length, void* buffer);
  ChannelStatus WriteStoredString(std::uint16_t type, std::uint32_t length, const void* buffer);
  ChannelStatus ReadWordPairA(std::uint32_t& first, std::uint32_t& second);
  ChannelStatus ReadWordPairB(std::uint32_t& first, std::uint32_t& second);
  ChannelStatus WriteWordPair(std::uint32_t first, std::uint32_t second);
  ChannelStatus WriteFlags(std::uint32_t first, std::uint32_t second);
  ChannelStatus SendFrameTag();
  ChannelStatus GetFrameTag(std::uint32_t (&words)[2]);

  // One raw frame into `buffer` (`size` bytes, large enough to hold the tag area), checked
  // against the frame tag sent just before it; a frame without the tag comes back as all 0xFF.
  ChannelStatus ReadFrame(std::uint8_t* buffer, std::size_t size);

 private:
  bool Control(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
               std::uint32_t outputSize);
  void CloseLocked();
  ChannelStatus WriteRegister(std::uint8_t reg, std::uint8_t value);
  ChannelStatus ReadWordPair(std::uint8_t request, std::uint32_t& first, std::uint32_t& second);
  ChannelStatus Simple(std::uint8_t request, std::uint16_t value);

  // The finger monitor thread shares the channel with the host's thread: every operation of the
  // host's holds this for its whole length; the monitor's poll (ReadFingerState) only to read the
  // handle. Recursive because operations are built from one another.
  mutable std::recursive_mutex mutex_;
  platform::DriverHandle handle_ = platform::kInvalidDriverHandle;
  std::uint16_t vendor_id_ = 0;
  std::uint8_t frame_tag_[kFrameTagSize] = {};
  FrameTagGenerator tags_;
};

}  // namespace fpsensor
