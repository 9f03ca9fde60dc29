// The message target: where the finger monitor's window messages go. A host window on Windows,
// posted to asynchronously; elsewhere the object the host supplies behind the window argument.
#pragma once

#include <cstdint>

#include "fpsensor.h"

namespace fpsensor::platform {

// Posts (message, first, second) to the window without waiting for it to be handled. A null
// window, or one without a receiver, drops the message.
void PostWindowMessage(SensorWindow window, std::uint32_t message, std::uintptr_t first,
                       std::intptr_t second);

}  // namespace fpsensor::platform
