// A receiver of window messages for code that has no window of its own: a hidden window on a
// thread of its own, to which the library's monitor can post, and a handler called on that
// thread for each message. Windows only; elsewhere the host's window is an object that is called
// directly.
#pragma once

#include <cstdint>
#include <memory>

#include "fpsensor.h"

namespace fpsensor::platform {

class MessageReceiver {
 public:
  using Handler = void (*)(void* context, std::uint32_t message, std::uintptr_t first,
                           std::intptr_t second);

  // Handles every message posted before, then ends the thread and waits for it.
  virtual ~MessageReceiver() = default;

  // Where to post. Valid until the receiver is destroyed.
  virtual SensorWindow Window() const = 0;
  // Returns once every message posted to the window before the call has been handled. False,
  // without waiting, on the receiver's own thread (it would wait for itself) or when the
  // window's queue takes no more messages.
  virtual bool Drain() = 0;
};

// Starts the thread and makes its window; the handler gets the messages from WM_USER up, other
// than the receiver's own. Null when the thread or the window cannot be made.
std::unique_ptr<MessageReceiver> StartMessageReceiver(MessageReceiver::Handler handler,
                                                      void* context);

}  // namespace fpsensor::platform
