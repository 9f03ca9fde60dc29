#include <cstdlib>

#include "platform/environment.h"

namespace fpsensor::platform {

std::optional<std::string> EnvironmentValue(const char* name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, before any thread of ours changes it
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace fpsensor::platform
