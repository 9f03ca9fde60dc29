#include "sensor/sensor_device.h"

namespace fpsensor {

std::int32_t SensorDevice::Configure(std::int32_t /*unused*/) {
  return Record(kResultFailed);
}

}  // namespace fpsensor
