// The contract between the library and the kernel driver: device file names, the five control
// codes, the vendor-request block, the raw frame geometry and where the frame tag hides in a frame.
// Both sides speak it: the channel in this directory and the device simulator in sim/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/driver_errors.h"

namespace fpsensor {

// "\\.\FPUSB-%d": the index printed as an unsigned 16-bit decimal.
inline constexpr char kDevicePathPrefix[] = "\\\\.\\FPUSB-";
inline constexpr std::size_t kDevicePathMax = 32;
inline constexpr int kMaxDevices = 10;
static_assert(std::string_view(kDevicePathPrefix) ==
              std::string_view(platform::kPortDevicePathPrefix));

// CreateFileA arguments: read-data access, shared read, open existing.
inline constexpr std::uint32_t kOpenAccess = 1;
inline constexpr std::uint32_t kOpenShare = 1;

enum : std::uint32_t {
  IoctlGetDeviceDescriptor = 0x222004,
  IoctlReadPipe = 0x22204E,
  IoctlVendorRequest = 0x222059,
  IoctlLockDevice = 0x222088,
  IoctlUnlockDevice = 0x22208C,
};

// Last-error values the library or the driver give.
enum : std::uint32_t {
  kErrorFileNotFound = 2,
  kErrorInvalidHandle = 6,
  kErrorGenFailure = 31,
  kErrorInvalidParameter = 87,
  kErrorOperationAborted = 995,  // a synchronous request cancelled from another thread
  kErrorBusy = 170,
  kErrorDeviceNotConnected = 1167,
};
// The driver ports give the same numbers.
static_assert(std::uint32_t{kErrorFileNotFound} == platform::kPortErrorFileNotFound);
static_assert(std::uint32_t{kErrorInvalidHandle} == platform::kPortErrorInvalidHandle);
static_assert(std::uint32_t{kErrorGenFailure} == platform::kPortErrorGenFailure);
static_assert(std::uint32_t{kErrorInvalidParameter} == platform::kPortErrorInvalidParameter);
static_assert(std::uint32_t{kErrorBusy} == platform::kPortErrorBusy);
static_assert(std::uint32_t{kErrorDeviceNotConnected} == platform::kPortErrorDeviceNotConnected);

inline constexpr std::size_t kDeviceDescriptorSize = 18;
inline constexpr std::size_t kDescBcdUsb = 2;
inline constexpr std::size_t kDescVendor = 8;
inline constexpr std::size_t kDescProduct = 10;
inline constexpr std::size_t kDescBcdDevice = 12;
inline constexpr std::uint16_t kRequiredBcdUsb = 0x0110;

inline constexpr std::size_t kMaxPipeRead = 65472;
inline constexpr std::size_t kPipeInputSize = 4;

// The 10-byte control block of every vendor request, little-endian.
struct VendorRequest {
  std::uint8_t direction;    // 1 device-to-host, 0 host-to-device
  std::uint8_t requestType;  // 2: vendor
  std::uint8_t recipient;    // 0: device
  std::uint8_t reserved3;
  std::uint8_t request;
  std::uint8_t reserved5;
  std::uint8_t value[2];
  std::uint8_t index[2];
};
static_assert(sizeof(VendorRequest) == 10);
static_assert(offsetof(VendorRequest, direction) == 0);
static_assert(offsetof(VendorRequest, requestType) == 1);
static_assert(offsetof(VendorRequest, recipient) == 2);
static_assert(offsetof(VendorRequest, reserved3) == 3);
static_assert(offsetof(VendorRequest, request) == 4);
static_assert(offsetof(VendorRequest, reserved5) == 5);
static_assert(offsetof(VendorRequest, value) == 6);
static_assert(offsetof(VendorRequest, index) == 8);

inline constexpr std::uint8_t kDirOut = 0;
inline constexpr std::uint8_t kDirIn = 1;
inline constexpr std::uint8_t kRequestTypeVendor = 2;

enum : std::uint8_t {
  ReqFrameBegin = 3,
  ReqFrameEnd = 4,
  ReqPrepare = 5,
  ReqCaptureSwitch = 17,
  ReqFingerState = 22,
  ReqRegisterWrite = 34,
  ReqStringRead = 37,
  ReqStringWrite = 38,
  ReqReadWordPairA = 48,
  ReqWriteWordPair = 49,
  ReqReadWordPairB = 50,
  ReqWriteFlags = 51,
  ReqFrameTag = 52,
};

inline constexpr std::uint16_t kFrameBeginValue = 1896;
inline constexpr std::uint16_t kRegisterWriteValue = 17;
inline constexpr std::uint16_t kFingerStateValue = 1;
inline constexpr std::size_t kFingerStateLength = 4;
inline constexpr std::size_t kWordPairLength = 4;
inline constexpr std::size_t kFrameTagSize = 8;

enum : std::uint8_t {
  kRegSetup1 = 1,
  kRegSetup2 = 2,
  kRegExposureHigh = 38,
  kRegExposureLow = 39,
  kRegGain = 50,
};

// Stored-string blocks: two uninterpreted bytes, then N 16-bit little-endian characters.
inline constexpr std::size_t StringChars(int type) {
  return type == 2 ? 20 : 25;
}
inline constexpr std::size_t StringBlockSize(int type) {
  return 2 + 2 * StringChars(type);
}

// Raw frame geometry: 1896 x 64 bytes in lines of 402 samples (301 whole lines and 342 bytes).
inline constexpr std::size_t kRawFrameSize = 121344;
inline constexpr std::size_t kRawLineLength = 402;
inline constexpr std::size_t kRawLineCount = 302;
static_assert(kRawFrameSize == std::size_t{kFrameBeginValue} * 64);

// The frame tag rides in the least significant bits of 64 consecutive samples of raw line 301,
// which the image conversion never reads: sample k carries bit (k % 8) of tag byte (k / 8).
inline constexpr std::size_t kTagAreaOffset = 301 * kRawLineLength + 100;
inline constexpr std::size_t kTagBits = 8 * kFrameTagSize;
static_assert(kTagAreaOffset + kTagBits <= kRawFrameSize);

inline constexpr std::size_t TagSampleOffset(std::size_t byte, std::size_t bit) {
  return kTagAreaOffset + byte * 8 + bit;
}

inline void WriteTagIntoFrame(std::uint8_t* frame, const std::uint8_t (&tag)[kFrameTagSize]) {
  for (std::size_t byte = 0; byte < kFrameTagSize; ++byte) {
    for (std::size_t bit = 0; bit < 8; ++bit) {
      std::uint8_t& sample = frame[TagSampleOffset(byte, bit)];
      sample = static_cast<std::uint8_t>((sample & 0xFE) | ((tag[byte] >> bit) & 1));
    }
  }
}

inline void ReadTagFromFrame(const std::uint8_t* frame, std::uint8_t (&tag)[kFrameTagSize]) {
  for (std::size_t byte = 0; byte < kFrameTagSize; ++byte) {
    std::uint8_t value = 0;
    for (std::size_t bit = 0; bit < 8; ++bit) {
      value = static_cast<std::uint8_t>(value | ((frame[TagSampleOffset(byte, bit)] & 1) << bit));
    }
    tag[byte] = value;
  }
}

}  // namespace fpsensor
