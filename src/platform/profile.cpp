/*
 * Answers where settings live, with one process-wide override taking precedence over the
 * platform's defaults, and wraps the multi-key read and write for single keys. Lookups copy the
 * override's strings under the mutex, so a later set or clear cannot alter a result already
 * returned.
 */
#include "platform/profile.h"

#include <mutex>
#include <optional>

namespace fpsensor::platform {
namespace {

struct Override {
  std::string directory;
  std::string machineWide;
};

std::mutex g_mutex;
std::optional<Override> g_override;

}  // namespace

SettingsHome FindSettingsHome() {
  {
    std::lock_guard lock(g_mutex);
    if (g_override) {
      // With mustExist at 0, the POSIX MakeSettingsDirectory may create every missing part of this
      // path.
      return {g_override->directory, 0};
    }
  }
  return DefaultSettingsHome();
}

std::string SettingsDirectory() {
  return FindSettingsHome().directory;
}

std::string MachineSettingsDirectory() {
  {
    std::lock_guard lock(g_mutex);
    if (g_override) {
      // Returned even when empty, so an override naming no machine-wide directory never falls back
      // to the default one.
      return g_override->machineWide;
    }
  }
  return DefaultMachineSettingsDirectory();
}

void SetSettingsDirectoryOverride(const std::string& directory, const std::string& machineWide) {
  std::lock_guard lock(g_mutex);
  g_override = Override{directory, machineWide};
}

void ClearSettingsDirectoryOverride() {
  std::lock_guard lock(g_mutex);
  g_override.reset();
}

std::int32_t ReadProfileInteger(const char* section, const char* key, std::int32_t defaultValue,
                                const char* path) noexcept {
  if (key == nullptr) {
    return defaultValue;  // A null name means something else to the Windows call.
  }
  ProfileInteger one[] = {{key, defaultValue, defaultValue}};
  // The outcome is dropped: a caller cannot tell a failed read from a missing key.
  ReadProfileIntegers(section, one, path);
  return one[0].value;
}

bool WriteProfileText(const char* section, const char* key, const char* value,
                      const char* path) noexcept {
  const ProfileText one[] = {{key, value}};
  // kUnlocked also gives true, since the file was written.
  return Written(WriteProfileTexts(section, one, path));
}

}  // namespace fpsensor::platform
