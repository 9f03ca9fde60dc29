/*
 * Queues a message for a window without waiting for it to be handled.
 */
#include <windows.h>

#include "platform/message_target.h"

namespace fpsensor::platform {

void PostWindowMessage(SensorWindow window, std::uint32_t message, std::uintptr_t first,
                       std::intptr_t second) {
  // A failed post is not reported to the caller.
  PostMessageA(window, message, static_cast<WPARAM>(first), static_cast<LPARAM>(second));
}

}  // namespace fpsensor::platform
