// The process's own environment block, which SetEnvironmentVariableA changes; the C runtime's
// copy would miss a value set that way after start-up.
#include <windows.h>

#include <vector>

#include "platform/environment.h"

namespace fpsensor::platform {

std::optional<std::string> EnvironmentValue(const char* name) {
  const DWORD needed = GetEnvironmentVariableA(name, nullptr, 0);
  if (needed == 0) {
    // Either unset or set to the empty string; only the latter leaves no error.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      return std::nullopt;
    }
    return std::string();
  }
  std::vector<char> buffer(needed);
  const DWORD length = GetEnvironmentVariableA(name, buffer.data(), needed);
  if (length == 0 || length >= needed) {
    return std::nullopt;  // changed under us; treat as unset rather than read half of it
  }
  return std::string(buffer.data(), length);
}

}  // namespace fpsensor::platform
