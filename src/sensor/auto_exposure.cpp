// Placeholder until the exposure calibration lands.
#include "sensor/sensor_device.h"

namespace fpsensor {

std::int32_t SensorDevice::AutoExposure() {
  return kResultFailed;
}
std::int32_t SensorDevice::CalibrateExposure() {
  return AutoExposure();
}

}  // namespace fpsensor
