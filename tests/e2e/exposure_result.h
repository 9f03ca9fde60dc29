// The exposure calibration run the same way on both paths, in-process and through the driver,
// and what it leaves: the object's brightness and gain and the sensor's registers.
#pragma once

#include <cstdint>

#include "fpsensor.h"

namespace fpsensor::e2e {

struct ExposureResult {
  std::int32_t result;      // what AutoExposure returned
  std::int32_t brightness;  // as GetInfo type 2 reports them afterwards
  std::int32_t gain;
  std::uint16_t exposureRegister;  // the sensor's registers afterwards
  std::uint16_t gainRegister;
};

// Runs AutoExposure on an open sensor and reads back what the object reports.
inline void RunAutoExposure(ISensor& sensor, ExposureResult* out) {
  *out = ExposureResult{};
  out->result = sensor.AutoExposure();
  SensorInfoEx info{};
  if (sensor.GetInfo(2, &info) == kResultOk) {
    out->brightness = info.brightness;
    out->gain = info.gain;
  } else {
    out->brightness = -1;
    out->gain = -1;
  }
}

}  // namespace fpsensor::e2e
