// The application's capture callback is host code whose calling convention we cannot know: a
// callback built to pop its own arguments (stdcall) and one that leaves them to the caller (cdecl)
// must both leave our stack as it was.
#pragma once

#include <cstdint>

#include "fpsensor.h"

namespace fpsensor {

// Calls callback(userValue, status) and restores the stack pointer afterwards, whatever the
// callback did with its arguments. The callback must not be null.
std::int32_t CallCaptureCallback(CaptureCallback callback, std::uintptr_t userValue,
                                 CaptureStatus* status);

}  // namespace fpsensor
