// The imaging parameters (brightness, contrast, gain, raw exposure) and the settings file that
// keeps brightness, contrast and gain across runs.
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/profile.h"
#include "sensor/sensor_device.h"

namespace fpsensor {
namespace {

constexpr std::uint32_t kMaxLevel = 100;

// Settings keys and their defaults.
constexpr char kKeyBrightness[] = "Brightness";
constexpr char kKeyGain[] = "Gain";
constexpr char kKeyContrast[] = "Contrast";
constexpr std::int32_t kDefaultBrightness = 30;
constexpr std::int32_t kDefaultGain = 1;
constexpr std::int32_t kDefaultContrast = 20;

// Gain register values.
constexpr std::uint32_t kGainRegisterForTwo = 30;
constexpr std::uint32_t kGainRegisterOther = 60;

// floor(sqrt(v)) for any 64-bit v, by integer steps only.
std::uint64_t IntegerSquareRoot(std::uint64_t v) {
  std::uint64_t root = 0;
  for (std::uint64_t bit = std::uint64_t{1} << 62; bit != 0; bit >>= 2) {
    if (v >= root + bit) {
      v -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
  }
  return root;
}

// The exposure for a brightness (0 to 100): sqrt(b) x 30 for gain 1, b x 3 for any other gain,
// in double precision and truncated toward zero, then mirrored when the inversion flag is set.
//
// Both are computed in integers, which give the double results exactly and depend on no floating
// point unit or its settings (x87 or SSE, and whatever precision the host process has set):
// b x 3.0 is exact in a double, and trunc(sqrt(b) x 30) is floor(sqrt(900 b)). That holds because
// 30 sqrt(b) is either a whole number (b a perfect square, where sqrt and the product are exact)
// or irrational and at least 1 / (60 sqrt(b) + 1) from every whole number, far more than the two
// roundings of the double computation can move it.
std::int32_t ExposureFor(std::uint32_t brightness, std::int32_t gain, std::int32_t inversion) {
  const std::uint64_t b = brightness;
  auto e = static_cast<std::int32_t>(gain == 1 ? IntegerSquareRoot(900 * b) : 3 * b);
  if (inversion != 0) {
    e = 300 - e;
  }
  return e;
}

// 1 + contrast / 100 computed as c x 0.01 + 1.0 in double precision, then the nearest 32-bit
// float. Computed as the float nearest to (100 + c) / 100 itself, in integers, so no floating
// point unit setting can change it: that float is F / 2^23 with F = (100 + c) x 2^23 / 100
// rounded to the nearest integer. The double computation lands on the same float because the
// quotient is never a tie between two floats (a tie would need 25 to divide 100 + c, and those
// quotients are floats themselves) nor within its error of one.
float ContrastFactorFor(std::uint32_t contrast) {
  const std::uint32_t f = ((100 + contrast) * (std::uint32_t{1} << 23) + 50) / 100;
  return static_cast<float>(f) * 0x1p-23F;  // both exact: f has at most 24 significant bits
}

// The public settings results are the profile statuses themselves.
static_assert(static_cast<int>(platform::ProfileStatus::kOk) == kSettingsOk);
static_assert(static_cast<int>(platform::ProfileStatus::kNone) == kSettingsNone);
static_assert(static_cast<int>(platform::ProfileStatus::kMissing) == kSettingsMissing);
static_assert(static_cast<int>(platform::ProfileStatus::kNotRegular) == kSettingsNotRegular);
static_assert(static_cast<int>(platform::ProfileStatus::kTooLarge) == kSettingsTooLarge);
static_assert(static_cast<int>(platform::ProfileStatus::kFailed) == kSettingsFailed);
static_assert(static_cast<int>(platform::ProfileStatus::kNoPath) == kSettingsNoPath);
static_assert(static_cast<int>(platform::ProfileStatus::kUnlocked) == kSettingsUnlocked);
static_assert(static_cast<int>(platform::ProfileStatus::kNoHome) == kSettingsNoHome);

// The module's last save, by any object. One word, so no lock is needed: at a Windows process
// exit a thread the system ended may have held any lock.
std::uint64_t Pack(const platform::ProfileOutcome& outcome) {
  return (std::uint64_t{static_cast<std::uint32_t>(outcome.status)} << 32) | outcome.systemError;
}
platform::ProfileOutcome Unpack(std::uint64_t word) {
  return {static_cast<platform::ProfileStatus>(static_cast<std::int32_t>(word >> 32)),
          static_cast<std::uint32_t>(word)};
}
constinit std::atomic<std::uint64_t> g_last_save{
    std::uint64_t{static_cast<std::uint32_t>(platform::ProfileStatus::kNone)} << 32};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Signed decimal text of at most 11 characters, in a 12-byte buffer.
void DecimalText(std::int32_t value, char (&text)[12]) {
  std::memset(text, 0, sizeof text);
  std::to_chars(text, text + sizeof text - 1, value);
}

}  // namespace

std::int32_t SensorDevice::SetBrightness(std::uint32_t brightness) {
  return Slot(
      [&]() -> std::int32_t { return RunPatternA([&] { return BrightnessStep(brightness); }); });
}

std::int32_t SensorDevice::SetExposure(std::int32_t exposure, std::int32_t /*unused*/) {
  return Slot(
      [&]() -> std::int32_t { return RunPatternA([&] { return ExposureStep(exposure); }); });
}

std::int32_t SensorDevice::SetGain(std::int32_t gain) {
  return Slot([&] { return RunPatternA([&] { return GainStep(gain); }); });
}

std::int32_t SensorDevice::SetContrast(std::uint32_t contrast) {
  return Slot([&] { return SetContrastBody(contrast); });
}

std::int32_t SensorDevice::SetContrastBody(std::uint32_t contrast) {
  if (contrast > kMaxLevel) {
    return Record(kResultBadArgument);
  }
  contrast_ = static_cast<std::int32_t>(contrast);
  Record(kResultOk);
  contrast_factor_ = ContrastFactorFor(contrast);
  converter_.SetContrastFactor(contrast_factor_);
  return kResultOk;
}

std::int32_t SensorDevice::BrightnessStep(std::uint32_t brightness) {
  if (brightness > kMaxLevel) {
    return Record(kResultBadArgument);
  }
  brightness_ = static_cast<std::int32_t>(brightness);
  const std::int32_t exposure = ExposureFor(brightness, gain_, inversion_);
  if (!channel_) {
    return Record(kResultFailed);
  }
  channel_->WriteExposure(static_cast<std::uint32_t>(exposure));  // a refusal is not detected
  return Record(kResultOk);
}

std::int32_t SensorDevice::GainStep(std::int32_t gain) {
  gain_ = gain;
  const std::uint32_t value = gain == 2 ? kGainRegisterForTwo : kGainRegisterOther;
  if (!channel_) {
    return Record(kResultFailed);
  }
  return Record(channel_->WriteGain(value) == ChannelStatus::Ok ? kResultOk : kResultFailed);
}

std::int32_t SensorDevice::ExposureStep(std::int32_t exposure) {
  if (!channel_) {
    return Record(kResultFailed);
  }
  return Record(channel_->WriteExposure(static_cast<std::uint32_t>(exposure)) == ChannelStatus::Ok
                    ? kResultOk
                    : kResultFailed);
}

// The directory, the separator and the file name in a zero-filled 128-byte buffer. False, with
// the buffer all zero, when they would not fit with their terminator (a directory of more than
// 115 characters): the caller then uses the defaults or skips the write.
bool SensorDevice::SettingsPath(const std::string& directory, char (&path)[kSettingsPathBuffer]) {
  std::memset(path, 0, sizeof path);
  const std::size_t name = sizeof kSettingsFileName - 1;
  if (directory.size() + 1 + name + 1 > sizeof path) {
    return false;
  }
  std::memcpy(path, directory.data(), directory.size());
  path[directory.size()] = platform::kPathSeparator;
  std::memcpy(path + directory.size() + 1, kSettingsFileName, name);
  return true;
}

// The user's file first, then the machine-wide one: the built-in defaults stand in for what the
// machine-wide file lacks, and its values for what the user's lacks, so an administrator's
// calibration serves every user who has saved none. Only the user's read is reported (saves go
// there). Without memory for a path the defaults stand, as for a path that does not fit.
void SensorDevice::ReadSettings() noexcept {
  brightness_ = kDefaultBrightness;
  gain_ = kDefaultGain;
  contrast_ = kDefaultContrast;
  settings_read_ = {platform::ProfileStatus::kNoPath, 0};
  char path[kSettingsPathBuffer];
  platform::ProfileInteger keys[] = {{kKeyBrightness, kDefaultBrightness, kDefaultBrightness},
                                     {kKeyGain, kDefaultGain, kDefaultGain},
                                     {kKeyContrast, kDefaultContrast, kDefaultContrast}};
  const bool machineWide = Guarded(false, [&] {
    const std::string directory = platform::MachineSettingsDirectory();
    return !directory.empty() && SettingsPath(directory, path);
  });
  if (machineWide) {
    // The reader gives the defaults itself for anything it cannot read, memory included.
    platform::ReadProfileIntegers(kSettingsSection, keys, path);
    for (platform::ProfileInteger& k : keys) {
      k.defaultValue = k.value;
    }
  }
  brightness_ = keys[0].value;
  gain_ = keys[1].value;
  contrast_ = keys[2].value;
  std::string directory;
  const bool found = Guarded(false, [&] {
    directory = platform::SettingsDirectory();
    return true;
  });
  if (found && directory.empty()) {
    settings_read_ = {platform::ProfileStatus::kNoHome, 0};
    return;
  }
  if (!found || !Guarded(false, [&] { return SettingsPath(directory, path); })) {
    return;
  }
  settings_read_ = platform::ReadProfileIntegers(kSettingsSection, keys, path);
  brightness_ = keys[0].value;
  gain_ = keys[1].value;
  contrast_ = keys[2].value;
}

// Runs in the destructor, so it must not throw: without memory for the path nothing is written;
// the writer itself reports a failure, memory included. The directory is made on the first save.
platform::ProfileOutcome SensorDevice::WriteSettings() noexcept {
  platform::ProfileOutcome outcome{platform::ProfileStatus::kNoPath, 0};
  char path[kSettingsPathBuffer];
  platform::SettingsHome home;
  const bool found = Guarded(false, [&] {
    home = platform::FindSettingsHome();
    return true;
  });
  if (found && home.directory.empty()) {
    outcome = {platform::ProfileStatus::kNoHome, 0};
  } else if (found && Guarded(false, [&] { return SettingsPath(home.directory, path); })) {
    outcome = platform::MakeSettingsDirectory(home);
  }
  if (outcome.status == platform::ProfileStatus::kOk) {
    char brightness[12];
    char contrast[12];
    char gain[12];
    DecimalText(brightness_, brightness);
    DecimalText(contrast_, contrast);
    DecimalText(gain_, gain);
    const platform::ProfileText entries[] = {
        {kKeyBrightness, brightness}, {kKeyContrast, contrast}, {kKeyGain, gain}};
    outcome = platform::WriteProfileTexts(kSettingsSection, entries, path);
  }
  g_last_save.store(Pack(outcome));
  return outcome;
}

// Saves now, so a host learns before DestroyISensor whether its settings will be kept. No device
// work, so neither the monitor nor the channel is touched.
std::int32_t SensorDevice::SettingsReportBody(void* record) {
  if (record == nullptr) {
    return kResultBadArgument;
  }
  const platform::ProfileOutcome before = Unpack(g_last_save.load());
  const platform::ProfileOutcome save = WriteSettings();
  const SettingsReport report = {
      static_cast<std::int32_t>(settings_read_.status), settings_read_.systemError,
      static_cast<std::int32_t>(save.status),           save.systemError,
      static_cast<std::int32_t>(before.status),         before.systemError};
  std::memcpy(record, &report, sizeof report);
  return platform::Written(save) ? kResultOk : kResultFailed;
}

}  // namespace fpsensor
