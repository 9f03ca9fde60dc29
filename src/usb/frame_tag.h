// Fresh frame tags: every frame is asked for with a tag it has never carried before, so a stale
// frame left in the device cannot pass the source check.
#pragma once

#include <cstdint>

#include "usb/driver_contract.h"

namespace fpsensor {

class FrameTagGenerator {
 public:
  FrameTagGenerator();
  void Next(std::uint8_t (&tag)[kFrameTagSize]);

 private:
  std::uint64_t state_;
};

}  // namespace fpsensor
