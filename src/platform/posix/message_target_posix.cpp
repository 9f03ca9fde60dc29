/*
 * Forwards a posted message to the target its window carries.
 */
#include "platform/message_target.h"

namespace fpsensor::platform {

void PostWindowMessage(SensorWindow window, std::uint32_t message, std::uintptr_t first,
                       std::intptr_t second) {
  // With no window or target, the message is dropped unreported.
  if (window != nullptr && window->messages != nullptr) {
    window->messages->Post(message, first, second);
  }
}

}  // namespace fpsensor::platform
