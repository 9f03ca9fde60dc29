// On Windows the settings file lives in the Windows directory, which every host of the DLL
// shares and which always exists: nothing is made, and there is no second, machine-wide file.
#include <windows.h>

#include <string>
#include <utility>

#include "platform/profile.h"

namespace fpsensor::platform {

SettingsHome DefaultSettingsHome() {
  char buffer[MAX_PATH + 1] = {};
  const UINT length = GetWindowsDirectoryA(buffer, sizeof buffer);
  if (length == 0 || length >= sizeof buffer) {
    return {};
  }
  std::string directory(buffer, length);
  const std::size_t whole = directory.size();
  return {std::move(directory), whole};
}

std::string DefaultMachineSettingsDirectory() {
  return {};
}

ProfileOutcome MakeSettingsDirectory(const SettingsHome& home) noexcept {
  return {home.directory.empty() ? ProfileStatus::kNoHome : ProfileStatus::kOk, 0};
}

}  // namespace fpsensor::platform
