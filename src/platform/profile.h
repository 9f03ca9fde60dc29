// The settings file: a profile (INI) text file of [sections] and key=value lines.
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

// Where this process keeps its settings file: the directory, without a trailing separator, and
// how much of it must exist already (the home directory is never made; below it, what is missing
// is made on the first save). An empty directory means there is none.
struct SettingsHome {
  std::string directory;
  std::size_t mustExist = 0;
};

// The override when one is set; else on Windows the Windows directory; elsewhere
// FPSENSOR_SETTINGS_DIR when set, else $XDG_STATE_HOME/fpsensor (an absolute XDG_STATE_HOME),
// else $HOME/.local/state/fpsensor when HOME is an absolute path to a directory, else none.
SettingsHome FindSettingsHome();
// FindSettingsHome's directory.
std::string SettingsDirectory();
// The directory of the machine-wide settings file, whose values stand in for the keys the
// user's file lacks; empty when there is none. The override's while one is set; else on Windows
// none (the Windows directory is machine-wide already); elsewhere FPSENSOR_SYSTEM_SETTINGS_DIR
// when set, else the directory fixed at build time.
std::string MachineSettingsDirectory();
// The platforms' own answers, without the override.
SettingsHome DefaultSettingsHome();
std::string DefaultMachineSettingsDirectory();
// Process-wide; lets tests keep away from the real directories. No machine-wide file is read
// while the override stands unless one is named here.
void SetSettingsDirectoryOverride(const std::string& directory,
                                  const std::string& machineWide = {});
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
  kNoHome = 8,      // no settings directory (no variable, no home): nothing read or written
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
// read once for all keys. On POSIX the file's directory is opened without following a link at
// its own name (a link there gives kNotRegular), and the file is then looked up inside it. Never
// throws: without memory to read the file every key keeps its default.
ProfileOutcome ReadProfileIntegers(const char* section, std::span<ProfileInteger> keys,
                                   const char* path) noexcept;

// Sets each key in section to its value, in order, creating the file, the section or the keys
// as needed and keeping the rest of the file. On POSIX the keys change together in one
// replacement of the file, inside the directory opened as for the read; a new file in the
// machine-wide directory is readable by everyone (0644), elsewhere it gets the umask's mode. Never
// throws; a null argument writes nothing and gives kFailed.
ProfileOutcome WriteProfileTexts(const char* section, std::span<const ProfileText> entries,
                                 const char* path) noexcept;

// Makes the settings directory before a save, if it is missing: on POSIX each missing directory
// below the part that must exist, with mode 0700 (0755 for the machine-wide directory, which
// every user reads), made in its parent and opened without following a link, so a link put in
// its place is never followed; directories that exist keep their mode. A link at the settings
// directory's own name gives kNotRegular. Nothing to make on Windows. Never throws.
ProfileOutcome MakeSettingsDirectory(const SettingsHome& home) noexcept;

// One key of each, for callers that want no more.
std::int32_t ReadProfileInteger(const char* section, const char* key, std::int32_t defaultValue,
                                const char* path) noexcept;
bool WriteProfileText(const char* section, const char* key, const char* value,
                      const char* path) noexcept;

}  // namespace fpsensor::platform
