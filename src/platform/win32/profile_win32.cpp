// The settings file through the system's profile calls, in the Windows directory.
#include <windows.h>

#include "platform/profile.h"

namespace fpsensor::platform {

std::string SystemSettingsDirectory() {
  char buffer[MAX_PATH + 1] = {};
  const UINT length = GetWindowsDirectoryA(buffer, sizeof buffer);
  if (length == 0 || length >= sizeof buffer) {
    return {};
  }
  return std::string(buffer, length);
}

std::int32_t ReadProfileInteger(const char* section, const char* key, std::int32_t defaultValue,
                                const char* path) noexcept {
  if (section == nullptr || key == nullptr || path == nullptr) {
    return defaultValue;  // A null name means something else to the system call.
  }
  return static_cast<std::int32_t>(GetPrivateProfileIntA(section, key, defaultValue, path));
}

bool WriteProfileText(const char* section, const char* key, const char* value,
                      const char* path) noexcept {
  if (section == nullptr || key == nullptr || value == nullptr || path == nullptr) {
    return false;  // The system call would delete the key or the section.
  }
  return WritePrivateProfileStringA(section, key, value, path) != FALSE;
}

}  // namespace fpsensor::platform
