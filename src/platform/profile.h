// The machine-wide settings file: a profile (INI) text file of [sections] and key=value lines.
// On Windows the system's profile calls read and write it; elsewhere our own reader and writer
// give the same results and write through a temporary file and an atomic rename, so a crash
// never leaves a torn file.
//
// Every read and write reports how it went, so that a settings file that could not be kept is
// never a silent loss.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace fpsensor::platform {

// What joins the settings directory and a file name.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// A settings file larger than this is not read: the defaults apply and the next write replaces
// it. Three keys take a few dozen bytes; the cap only keeps a hostile or broken file from costing
// the host its memory and its time.
inline constexpr std::size_t kMaxProfileFileSize = std::size_t{1} << 20;

// How long a writer waits for another process's write to the same file before it writes without
// waiting any longer (POSIX; Windows serialises its own profile calls).
inline constexpr std::uint32_t kProfileLockWaitMs = 2000;

// The directory for machine-wide settings files, without a trailing separator: the override when
// one is set, else the system's.
std::string SettingsDirectory();
// The Windows directory on Windows; elsewhere the directory that the variable below names
// (an absolute path), else the one fixed at build time.
std::string SystemSettingsDirectory();
inline constexpr char kSettingsDirectoryVariable[] = "FPSENSOR_SETTINGS_DIR";
// Process-wide; lets tests keep away from the real directory.
void SetSettingsDirectoryOverride(const std::string& directory);
void ClearSettingsDirectoryOverride();

// How one read or write of the settings file went. The values belong to the host interface
// (the settings report in fpsensor.h carries them), so they never change meaning.
enum class ProfileStatus : std::int32_t {
  kOk = 0,          // read, or written
  kNone = 1,        // nothing was tried
  kMissing = 2,     // read: there is no file; the defaults apply
  kNotRegular = 3,  // a link, a pipe, a directory, a device at the name: not read, not replaced
  kTooLarge = 4,    // read: larger than kMaxProfileFileSize; the defaults apply
  kFailed = 5,      // a system call failed; systemError says why
  kNoPath = 6,      // the path does not fit its buffer: nothing read or written
  kUnlocked = 7,    // written, but without the writers' lock (another process kept it too long)
};

struct ProfileOutcome {
  ProfileStatus status = ProfileStatus::kNone;
  // errno on POSIX, GetLastError() on Windows, when the status is kFailed; else 0.
  std::uint32_t systemError = 0;
};

// True when the file now holds what was written.
constexpr bool Written(const ProfileOutcome& outcome) {
  return outcome.status == ProfileStatus::kOk || outcome.status == ProfileStatus::kUnlocked;
}

// One key to read: its default in, its value out.
struct ProfileInteger {
  const char* key;
  std::int32_t defaultValue;
  std::int32_t value;
};

// One key to write.
struct ProfileText {
  const char* key;
  const char* value;
};

// The integer of each key in section of the file at path, into its value: its default when the
// file, the section or the key is missing, the value is empty, or the file cannot be read at all
// (then the outcome says why). Section and key names match without regard to case; the value is
// read like the Windows profile call does: optional sign, then digits (a 0x, 0o or 0b prefix
// picks the base), up to the first other character, modulo 2^32; no digits gives 0. The file is
// read once for all keys. Never throws: without memory to read the file every key keeps its
// default.
ProfileOutcome ReadProfileIntegers(const char* section, std::span<ProfileInteger> keys,
                                   const char* path) noexcept;

// Sets each key in section to its value, in order, creating the file, the section or the keys
// as needed and keeping the rest of the file. On POSIX the keys change together in one
// replacement of the file. Never throws; a null argument writes nothing and gives kFailed.
ProfileOutcome WriteProfileTexts(const char* section, std::span<const ProfileText> entries,
                                 const char* path) noexcept;

// One key of each, for callers that want no more.
std::int32_t ReadProfileInteger(const char* section, const char* key, std::int32_t defaultValue,
                                const char* path) noexcept;
bool WriteProfileText(const char* section, const char* key, const char* value,
                      const char* path) noexcept;

}  // namespace fpsensor::platform
