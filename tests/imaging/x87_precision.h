// The 32-bit Windows build does its floating point on the x87 unit, whose precision the host
// process sets: some graphics libraries switch it to single precision. Arithmetic that must give
// the same bits whatever the unit and its setting is tested under that setting.
#pragma once

#if defined(_WIN32) && defined(__i386__)
#define FPSENSOR_TEST_X87_PRECISION 1
#include <float.h>

namespace fpsensor::testing {

// Single precision for the x87 unit while it lives; the previous setting afterwards.
class SinglePrecisionX87 {
 public:
  SinglePrecisionX87() {
    _controlfp_s(&saved_, 0, 0);
    unsigned int ignored = 0;
    _controlfp_s(&ignored, _PC_24, _MCW_PC);
  }
  ~SinglePrecisionX87() {
    unsigned int ignored = 0;
    _controlfp_s(&ignored, saved_, _MCW_PC);
  }
  SinglePrecisionX87(const SinglePrecisionX87&) = delete;
  SinglePrecisionX87& operator=(const SinglePrecisionX87&) = delete;

  // Whether the unit really runs at single precision now.
  static bool Active() {
    unsigned int state = 0;
    _controlfp_s(&state, 0, 0);
    return (state & _MCW_PC) == _PC_24;
  }

 private:
  unsigned int saved_ = 0;
};

}  // namespace fpsensor::testing
#endif
