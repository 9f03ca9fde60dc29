// Device information, enumeration, stored strings, the device identity, the thin pass-throughs
// to vendor requests, the prepare request and the setup-register check.
#include <climits>
#include <cstring>
#include <cwchar>
#include <new>
#include <type_traits>

#include "sensor/sensor_device.h"

namespace fpsensor {
namespace {

constexpr std::int32_t kInfoBasic = 1;     // GetInfo type 1: a SensorInfo
constexpr std::int32_t kInfoExtended = 2;  // GetInfo type 2: a SensorInfoEx
constexpr std::uint32_t kFixed500 = 500;
constexpr std::int32_t kIdentityType = 1;  // the only type GetDeviceId accepts

// Stored strings: the host-side text buffer, the type whose first 15 bytes name a device, and the
// largest block (types 0 and 1).
constexpr std::size_t kTextBuffer = 52;
constexpr std::int32_t kNameStringType = 2;
constexpr std::uint32_t kNameLength = 15;
constexpr std::size_t kNameBuffer = 16;
constexpr std::size_t kMaxBlock = StringBlockSize(0);

bool ValidStringType(std::int32_t type) {
  return type == 0 || type == 1 || type == 2;
}

std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The characters of a block (after its two leading bytes) as 8-bit text in the current locale,
// into `text` (size bytes, zero-filled by the caller): up to the first zero character and at most
// `count` characters; a character that cannot be represented, or whose bytes would not fit, ends
// the text. Character by character, so 16-bit units reach the C library whatever the width of
// its wchar_t.
void CharactersToText(const std::uint8_t* characters, std::size_t count, char* text,
                      std::size_t size) {
  std::mbstate_t state{};
  std::size_t used = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint16_t unit = Le16(characters + 2 * k);
    if (unit == 0) {
      break;
    }
    char bytes[MB_LEN_MAX];
    const std::size_t length = std::wcrtomb(bytes, static_cast<wchar_t>(unit), &state);
    if (length == static_cast<std::size_t>(-1) || length > size - used) {
      break;
    }
    std::memcpy(text + used, bytes, length);
    used += length;
  }
}

// Zero-terminated 8-bit text in the current locale as at most `count` 16-bit characters, little
// endian, into `characters` (zero-filled by the caller). Characters beyond the count are dropped;
// one that cannot be converted, or that needs more than 16 bits, ends the text.
void TextToCharacters(const char* text, std::uint8_t* characters, std::size_t count) {
  std::mbstate_t state{};
  std::size_t left = std::strlen(text);
  for (std::size_t k = 0; k < count && left > 0; ++k) {
    wchar_t wide = 0;
    const std::size_t used = std::mbrtowc(&wide, text, left, &state);
    if (used == 0 || used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
      break;
    }
    const auto value = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wide));
    if constexpr (sizeof(wchar_t) > 2) {
      if (value > 0xFFFF) {
        break;
      }
    }
    characters[2 * k] = static_cast<std::uint8_t>(value);
    characters[2 * k + 1] = static_cast<std::uint8_t>(value >> 8);
    text += used;
    left -= used;
  }
}

}  // namespace

std::int32_t SensorDevice::GetDeviceInfo(SensorInfo* info) {
  return Slot([&] { return GetDeviceInfoBody(info); });
}

std::int32_t SensorDevice::GetDeviceInfoBody(SensorInfo* info) {
  if (!opened_) {
    const std::int32_t r = Open(AnyDevice, 1);
    if (r != kResultOk) {
      return r;
    }
  }
  if (info != nullptr) {
    info->deviceCode = AnyDevice;
    info->reserved1 = 0;
    info->width = kImageWidth;
    info->height = kImageHeight;
    info->contrast = contrast_;
    info->brightness = brightness_;
    info->reserved6 = 0;
    info->reserved7 = 0;
    info->gain = gain_;  // reserved8 keeps what the caller's record held
  }
  return Record(kResultOk);
}

// Type 2 with a null record gives 3 and does nothing else (no caller passes none).
std::int32_t SensorDevice::GetInfo(std::int32_t type, void* record) {
  if (type == kInfoSettings) {
    return Slot([&] { return SettingsReportBody(record); });  // no device work: no protocol
  }
  return Slot([&] { return GetInfoBody(type, record); });
}

std::int32_t SensorDevice::GetInfoBody(std::int32_t type, void* record) {
  const bool suspended = SuspendStep() == kResultOk;
  std::int32_t result = kResultOk;
  if (type == kInfoBasic) {
    GetDeviceInfo(static_cast<SensorInfo*>(record));
  } else if (type == kInfoExtended && record == nullptr) {
    result = kResultBadArgument;
  } else if (type == kInfoExtended) {
    SensorInfo basic = {};  // the records have no padding: every byte is zero
    GetDeviceInfo(&basic);

    SensorInfoEx ex = {};
    ex.deviceIndex = device_index_;
    ex.width = basic.width;
    ex.height = basic.height;
    ex.contrast = basic.contrast;
    ex.brightness = basic.brightness;
    ex.gain = basic.gain;
    ex.fixed500 = kFixed500;
    if (channel_) {
      char name[kNameBuffer] = {};
      if (ReadString(kNameStringType, kNameLength, name) == kResultOk) {
        std::memcpy(ex.storedText, name, sizeof ex.storedText);
      }
    }
    if (channel_) {
      std::uint8_t descriptor[kDeviceDescriptorSize] = {};
      channel_->ReadDeviceDescriptor(descriptor);
      ex.releaseNumber = Le16(descriptor + kDescBcdDevice);
    }
    std::memcpy(record, &ex, sizeof ex);
    info_copy_ = ex;
  } else {
    result = kResultUnsupportedInfo;
  }
  if (suspended) {
    ResumeStep();
  }
  return result;
}

// A null count or list still scans; only what is given is written.
std::int32_t SensorDevice::EnumerateDevices(std::int32_t* count, DeviceEntry** list) {
  return Slot([&] { return EnumerateDevicesBody(count, list); });
}

std::int32_t SensorDevice::EnumerateDevicesBody(std::int32_t* count, DeviceEntry** list) {
  if (!device_list_) {
    device_list_.reset(new (std::nothrow) DeviceEntry[kDeviceListEntries]());
    if (!device_list_) {
      if (count != nullptr) {
        *count = 0;
      }
      if (list != nullptr) {
        *list = nullptr;
      }
      return kResultFailed;
    }
  }
  // The scan closes and opens the channel's device file: no poll may be using it meanwhile. A
  // suspend that has to give up the channel leaves the scan a fresh one. With the monitor held
  // (or not running) for the whole scan, nothing in it can give the channel up.
  const bool suspended = SuspendStep() == kResultOk;
  EnsureChannel();

  std::int32_t n = 0;
  for (int i = 0; i < kMaxDevices && channel_; ++i) {
    if (channel_->OpenDevice(static_cast<std::uint32_t>(i)) == ChannelStatus::Ok) {
      DeviceEntry& entry = device_list_[static_cast<std::size_t>(n)];
      entry.deviceIndex = static_cast<std::uint32_t>(i);
      char name[kNameBuffer] = {};
      ReadString(kNameStringType, kNameLength, name);
      static_assert(sizeof name == sizeof entry.storedText + sizeof entry.zero);
      std::memcpy(entry.storedText, name, sizeof entry.storedText);
      entry.zero = static_cast<std::uint8_t>(name[sizeof entry.storedText]);
      ++n;
    }
    channel_->CloseDevice();
  }
  if (suspended) {
    ResumeStep();
  }
  if (count != nullptr) {
    *count = n;
  }
  if (list != nullptr) {
    *list = device_list_.get();
  }
  if (opened_) {
    Reopen();
  }
  return kResultOk;
}

std::int32_t SensorDevice::GetWordPairA(std::uint32_t* first, std::uint32_t* second) {
  return Slot([&] { return GetWordPairABody(first, second); });
}

std::int32_t SensorDevice::GetWordPairABody(std::uint32_t* first, std::uint32_t* second) {
  if (first == nullptr || second == nullptr) {
    return kResultBadArgument;
  }
  if (!channel_) {
    return kResultFailed;
  }
  return channel_->ReadWordPairA(*first, *second) == ChannelStatus::Ok ? kResultOk : kResultFailed;
}

std::int32_t SensorDevice::SetWordPair(std::uint32_t first, std::uint32_t second) {
  return Slot([&] { return SetWordPairBody(first, second); });
}

std::int32_t SensorDevice::SetWordPairBody(std::uint32_t first, std::uint32_t second) {
  if (!channel_) {
    return kResultFailed;
  }
  return channel_->WriteWordPair(first, second) == ChannelStatus::Ok ? kResultOk : kResultFailed;
}

std::int32_t SensorDevice::GetWordPairB(std::uint32_t* first, std::uint32_t* second) {
  return Slot([&] { return GetWordPairBBody(first, second); });
}

std::int32_t SensorDevice::GetWordPairBBody(std::uint32_t* first, std::uint32_t* second) {
  if (first == nullptr || second == nullptr) {
    return kResultBadArgument;
  }
  if (!channel_) {
    return kResultFailed;
  }
  return channel_->ReadWordPairB(*first, *second) == ChannelStatus::Ok ? kResultOk : kResultFailed;
}

std::int32_t SensorDevice::SetFlags(std::uint32_t first, std::uint32_t second) {
  return Slot([&] { return SetFlagsBody(first, second); });
}

std::int32_t SensorDevice::SetFlagsBody(std::uint32_t first, std::uint32_t second) {
  if (!channel_) {
    return kResultFailed;
  }
  return channel_->WriteFlags(first, second) == ChannelStatus::Ok ? kResultOk : kResultFailed;
}

std::int32_t SensorDevice::GetDeviceId(std::int32_t type, std::uint32_t* words) {
  return Slot([&] { return GetDeviceIdBody(type, words); });
}

std::int32_t SensorDevice::GetDeviceIdBody(std::int32_t type, std::uint32_t* words) {
  if (type != kIdentityType || words == nullptr || !channel_) {
    return kResultBadArgument;
  }
  std::uint32_t tag[2] = {};
  channel_->GetFrameTag(tag);
  words[0] = tag[0];
  words[1] = tag[1];
  return kResultOk;
}

std::int32_t SensorDevice::PrepareSensor() {
  return Slot([&] { return PrepareSensorBody(); });
}

std::int32_t SensorDevice::PrepareSensorBody() {
  const bool suspended = SuspendStep() == kResultOk;
  std::int32_t r = kResultFailed;
  if (channel_) {
    r = channel_->Prepare() == ChannelStatus::Ok ? kResultOk : kResultFailed;
  }
  Record(r);
  if (suspended) {
    ResumeStep();
  }
  return r;
}

// Never copies past the 52-byte text buffer: output bytes beyond it are written as zero. A null
// output with a valid type gives 3 without a request.
std::int32_t SensorDevice::ReadString(std::int32_t type, std::uint32_t length, char* text) {
  return Slot([&] { return ReadStringBody(type, length, text); });
}

std::int32_t SensorDevice::ReadStringBody(std::int32_t type, std::uint32_t length, char* text) {
  Record(kResultFailed);
  const bool suspended = SuspendStep() == kResultOk;
  std::int32_t r = kResultFailed;
  if (!ValidStringType(type)) {
    r = kResultFailed;
  } else if (text == nullptr) {
    r = Record(kResultBadArgument);
  } else {
    const std::size_t chars = StringChars(type);
    const std::size_t blockSize = StringBlockSize(type);
    std::uint8_t block[kMaxBlock] = {};
    if (channel_) {
      const ChannelStatus read = channel_->ReadStoredString(
          static_cast<std::uint16_t>(type), static_cast<std::uint32_t>(blockSize), block);
      if (read != ChannelStatus::Ok) {
        std::memset(block, 0, sizeof block);  // a refused read gives an empty text
      }
      r = Record(read == ChannelStatus::Ok ? kResultOk : kResultFailed);
    } else {
      r = Record(kResultFailed);
    }
    char converted[kTextBuffer] = {};
    CharactersToText(block + 2, chars, converted, sizeof converted);
    for (std::uint32_t i = 0; i < length; ++i) {
      text[i] = i < sizeof converted ? converted[i] : '\0';
    }
  }
  if (suspended) {
    ResumeStep();
  }
  return r;
}

// A null text with a valid type gives 3 without a request.
std::int32_t SensorDevice::WriteString(std::int32_t type, std::int32_t /*unused*/,
                                       const char* text) {
  return Slot([&] { return WriteStringBody(type, text); });
}

std::int32_t SensorDevice::WriteStringBody(std::int32_t type, const char* text) {
  Record(kResultFailed);
  const bool suspended = SuspendStep() == kResultOk;
  std::int32_t r = kResultFailed;
  if (!ValidStringType(type)) {
    r = kResultFailed;
  } else if (text == nullptr) {
    r = Record(kResultBadArgument);
  } else {
    const std::size_t chars = StringChars(type);
    const std::size_t blockSize = StringBlockSize(type);
    std::uint8_t characters[kMaxBlock] = {};
    TextToCharacters(text, characters, chars);
    if (channel_) {
      std::uint8_t block[kMaxBlock] = {};
      const auto wireType = static_cast<std::uint16_t>(type);
      const auto wireLength = static_cast<std::uint32_t>(blockSize);
      r = Record(channel_->ReadStoredString(wireType, wireLength, block) == ChannelStatus::Ok
                     ? kResultOk
                     : kResultFailed);
      if (r == kResultOk) {
        std::memcpy(block + 2, characters, 2 * chars);  // the two leading bytes stay as read
        r = Record(channel_->WriteStoredString(wireType, wireLength, block) == ChannelStatus::Ok
                       ? kResultOk
                       : kResultFailed);
      }
    } else {
      r = Record(kResultFailed);
    }
  }
  if (suspended) {
    ResumeStep();
  }
  return r;
}

std::int32_t SensorDevice::CheckDevice() {
  return Slot([&] { return CheckDeviceBody(); });
}

std::int32_t SensorDevice::CheckDeviceBody() {
  const std::int32_t lock = Record(LockStep());
  if (lock != kResultOk) {
    return lock;
  }
  std::int32_t r = kResultFailed;
  if (channel_) {
    r = channel_->WriteSetupRegisters() == ChannelStatus::Ok ? kResultOk : kResultCannotCreate;
  }
  Record(r);
  UnlockStep();
  return r;
}

}  // namespace fpsensor
