#include "platform/profile.h"

#include <mutex>
#include <optional>

namespace fpsensor::platform {
namespace {

std::mutex g_mutex;
std::optional<std::string> g_override;

}  // namespace

std::string SettingsDirectory() {
  {
    std::lock_guard lock(g_mutex);
    if (g_override) {
      return *g_override;
    }
  }
  return SystemSettingsDirectory();
}

void SetSettingsDirectoryOverride(const std::string& directory) {
  std::lock_guard lock(g_mutex);
  g_override = directory;
}

void ClearSettingsDirectoryOverride() {
  std::lock_guard lock(g_mutex);
  g_override.reset();
}

}  // namespace fpsensor::platform
