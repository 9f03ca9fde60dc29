// One short English text per result code, for hosts' messages: the tool's and the C interface's.
#pragma once

#include <cstdint>

#include "fpsensor.h"

namespace fpsensor {

// Each path returns a string literal, so the result is never null and the caller must not free it.
// A code without a case of its own gets the default text.
constexpr const char* ResultText(std::int32_t code) {
  switch (code) {
    case kResultOk:
      return "success";
    // SetUp gives this code when writing the set-up registers fails, although the device itself
    // has opened.
    case kResultCannotCreate:
      return "cannot create the object, or the sensor refused its set-up";
    case kResultFailed:
      return "general failure";
    case kResultBadArgument:
      return "bad argument";
    case kResultNotSupported:
      return "not supported";
    // OpenBody also ends with this code when the device opens on all five attempts but its product
    // id is never an accepted one.
    case kResultNoDevice:
      return "no device answered, or the frame transfer failed";
    case kResultSamplingError:
      return "sampling error";
    case kResultTimeout:
      return "time-out";
    case kResultDeviceNotFound:
      return "device not found";
    case kResultNoFinger:
      return "no finger on the sensor";
    case kResultNoBandwidth:
      return "not enough USB bandwidth";
    case kResultBusy:
      return "device used by another process";
    case kResultForeignVendor:
      return "device of another vendor";
    case kResultUnsupportedInfo:
      return "unsupported information type";
    default:
      return "unknown result";
  }
}

}  // namespace fpsensor
