// SensorDevice: construction and destruction, opening with its search and set-up, closing, the
// last result, the two option switches, the reserved slots and the lock steps of the access
// protocol. The suspend and resume steps and the monitor's start and stop are in
// finger_monitor.cpp.
#include <memory>
#include <new>
#include <utility>

#include "sensor/sensor_device.h"

#include "sensor/registry.h"
#include "usb/device_ids.h"

namespace fpsensor {
namespace {

// Open: tries of each index during a search, and attempts on the chosen index.
constexpr int kSearchTries = 5;
constexpr int kOpenAttempts = 5;

// Options of SetOption and GetOption.
constexpr std::uint8_t kOptionFingerWait = 0;
constexpr std::uint8_t kOptionLineAveraging = 2;
constexpr std::uint8_t kNoSuchOption = 0xFF;

bool AcceptedProduct(std::uint16_t product) {
  return product == kProductPrimary || product == kProductSecondary;
}

}  // namespace

// The fields' initialisers set everything else: no thread, flags clear, last result 0,
// inversion 1, information copy zeroed, contrast factor 1.3, no callback, no device list, not
// locked, last finger state 0.
SensorDevice::SensorDevice() {
  converter_.SetContrastFactor(contrast_factor_);
  EnsureChannel();  // without memory the object simply has no channel
  finger_wait_ = true;
  line_averaging_ = true;
  device_index_ = 0;
  ReadSettings();
}

SensorDevice::~SensorDevice() {
  WriteSettings();
  if (MonitorRunning()) {
    StopMonitor();
  }
  Close();
  device_list_.reset();
  // Also drops the shared dialog, and the object's registry entry if a host destroyed it
  // through slot 0 itself.
  SensorRegistry::Instance().OnObjectDestroyed(this);
}

// Slot 0, laid out as the deleting destructor of hosts built with Microsoft's compiler. Objects
// come from `new SensorDevice` (the exports); bit 0 of the flags frees that allocation.
void* SensorDevice::Destroy(unsigned int flags) {
  void* const self = this;
  this->~SensorDevice();
  if ((flags & 1u) != 0) {
    ::operator delete(self);
  }
  // The address only, as the convention asks; it is not dereferenced.
  return self;  // NOLINT(clang-analyzer-cplusplus.NewDelete)
}

bool SensorDevice::EnsureChannel() {
  if (!channel_) {
    try {
      ReplaceChannel(std::make_shared<UsbChannel>());
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  return true;
}

std::int32_t SensorDevice::Open(std::uint32_t index, std::int32_t /*unused*/) {
  return Slot([&] { return OpenBody(index); });
}

std::int32_t SensorDevice::OpenBody(std::uint32_t index) {
  // The stop comes first: one that has to give up a stalled poll also gives up the channel.
  if (MonitorRunning()) {
    StopMonitor();  // never started again here: Reopen and Configure do that
  }
  if (!EnsureChannel()) {
    return Record(kResultFailed);  // no memory for a channel
  }
  UsbChannel& channel = *channel_;

  std::uint32_t chosen = index;
  static_assert(AnyDevice >= kMaxDevices, "AnyDevice asks for a search like any index >= 10");
  if (index >= static_cast<std::uint32_t>(kMaxDevices)) {
    chosen = 0;
    for (int i = 0; i < kMaxDevices; ++i) {
      for (int attempt = 0; attempt < kSearchTries; ++attempt) {
        if (channel.OpenDevice(static_cast<std::uint32_t>(i)) == ChannelStatus::Ok) {
          chosen = static_cast<std::uint32_t>(i);
          break;
        }
        channel.CloseDevice();
      }
      channel.CloseDevice();
    }
  }
  device_index_ = static_cast<std::uint16_t>(chosen);

  bool identified = false;
  for (int attempt = 0; attempt < kOpenAttempts && !identified; ++attempt) {
    switch (channel.OpenDevice(device_index_)) {
      case ChannelStatus::Ok:
        identified = AcceptedProduct(channel.GetProductId());
        break;
      case ChannelStatus::ForeignVendor:
        channel.CloseDevice();
        return Record(kResultForeignVendor);
      default:  // IoFailed: the file did not open or failed the descriptor check
        channel.CloseDevice();
        return Record(kResultDeviceNotFound);
    }
  }
  if (!identified) {
    channel.CloseDevice();
    return Record(kResultNoDevice);
  }

  raw_frame_size_ = static_cast<std::uint32_t>(kRawFrameSize);
  raw_line_length_ = static_cast<std::uint32_t>(kRawLineLength);
  raw_line_count_ = static_cast<std::uint32_t>(kRawLineCount);
  flip_ = 1;
  if (!raw_frame_) {
    // Without memory the device still opens; each capture tries to make the buffer again and,
    // while it cannot, fails as a frame transfer does.
    raw_frame_.reset(new (std::nothrow) std::uint8_t[raw_frame_size_]);
  }
  opened_ = true;
  Record(kResultOk);
  return Record(SetUp());
}

std::int32_t SensorDevice::SetUp() {
  std::int32_t r = LockStep();
  if (r != kResultOk) {
    UnlockStep();
    r = LockStep();
  }
  Record(r);  // the set-up goes on whatever the lock gave

  if (!channel_) {
    r = Record(kResultFailed);
  } else {
    r = Record(channel_->WriteSetupRegisters() == ChannelStatus::Ok ? kResultOk
                                                                    : kResultCannotCreate);
  }
  if (r == kResultOk) {
    r = Record(channel_->SetCaptureSwitch(0) == ChannelStatus::Ok ? kResultOk : kResultFailed);
  }
  if (r == kResultOk) {
    r = SetContrast(static_cast<std::uint32_t>(contrast_));
  }
  if (r == kResultOk) {
    r = BrightnessStep(static_cast<std::uint32_t>(brightness_));
  }
  if (r == kResultOk) {
    r = GainStep(gain_);
  }
  if (r == kResultOk) {
    GetInfo(2, &info_copy_);
    PrepareSensor();
  }
  UnlockStep();
  return r;
}

std::int32_t SensorDevice::Close() {
  return Slot([&] { return CloseBody(); });
}

std::int32_t SensorDevice::CloseBody() {
  if (channel_) {
    Record(channel_->SetCaptureSwitch(0) == ChannelStatus::Ok ? kResultOk : kResultFailed);
  } else {
    Record(kResultFailed);
  }
  if (MonitorRunning()) {
    StopMonitor();
  }
  if (channel_) {
    if (locked_) {
      UnlockStep();
    }
    channel_->CloseDevice();
  }
  ReplaceChannel(nullptr);  // one given up earlier is not taken back after a Close either
  raw_frame_.reset();
  opened_ = false;
  return kResultOk;
}

std::int32_t SensorDevice::Reopen() {
  return Slot([&] { return ReopenBody(); });
}

std::int32_t SensorDevice::ReopenBody() {
  const bool wasRunning = MonitorRunning();
  const std::int32_t r = Open(device_index_, 1);
  if (wasRunning) {
    StartMonitor();
  }
  return r;
}

std::int32_t SensorDevice::GetLastResult() {
  return last_result_;
}

std::int32_t SensorDevice::Reserved7(std::int32_t /*unused1*/, std::int32_t /*unused2*/) {
  return kResultNotSupported;
}

std::int32_t SensorDevice::Reserved10(std::int32_t /*unused*/) {
  return kResultNotSupported;
}

std::int32_t SensorDevice::Reserved11(std::int32_t /*unused*/) {
  return kResultNotSupported;
}

std::int32_t SensorDevice::Reserved14(std::int32_t /*unused*/) {
  return kResultNotSupported;
}

std::int32_t SensorDevice::Reserved15(std::int32_t /*unused*/) {
  return kResultNotSupported;
}

std::int32_t SensorDevice::Reserved18(std::int32_t /*unused*/) {
  return kResultNotSupported;
}

// Not recorded. An option or a value that changes nothing gives 3: no caller looks at it.
std::int32_t SensorDevice::SetOption(std::uint32_t option, std::uint32_t value) {
  const auto o = static_cast<std::uint8_t>(option);
  const auto v = static_cast<std::uint8_t>(value);
  if (v > 1) {
    return kResultBadArgument;
  }
  switch (o) {
    case kOptionFingerWait:
      finger_wait_ = v == 1;
      return kResultOk;
    case kOptionLineAveraging:
      line_averaging_ = v == 1;
      return kResultOk;
    default:
      return kResultBadArgument;
  }
}

std::uint8_t SensorDevice::GetOption(std::uint32_t option) {
  switch (static_cast<std::uint8_t>(option)) {
    case kOptionFingerWait:
      return finger_wait_ ? 1 : 0;
    case kOptionLineAveraging:
      return line_averaging_ ? 1 : 0;
    default:
      return kNoSuchOption;
  }
}

std::int32_t SensorDevice::LockStep() {
  if (!channel_) {
    return kResultFailed;
  }
  switch (channel_->LockDevice()) {
    case ChannelStatus::Ok:
      locked_ = true;
      return kResultOk;
    case ChannelStatus::Busy:
      return kResultBusy;
    default:
      return kResultFailed;
  }
}

std::int32_t SensorDevice::UnlockStep() {
  if (!channel_) {
    return kResultFailed;
  }
  if (channel_->UnlockDevice() != ChannelStatus::Ok) {
    return kResultFailed;
  }
  locked_ = false;
  return kResultOk;
}

}  // namespace fpsensor
