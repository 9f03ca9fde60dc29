// The process environment, read through the platform's own call.
#pragma once

#include <optional>
#include <string>

namespace fpsensor::platform {

// The value of the environment variable `name`, or none when it is not set.
std::optional<std::string> EnvironmentValue(const char* name);

}  // namespace fpsensor::platform
