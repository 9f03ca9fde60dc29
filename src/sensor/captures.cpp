// Placeholder until the capture work lands: every capture fails with 2.
#include "sensor/sensor_device.h"

namespace fpsensor {

std::int32_t SensorDevice::ConvertFrame(std::uint8_t* /*out*/) {
  return kResultFailed;
}
std::int32_t SensorDevice::GetImage(std::uint8_t* /*image*/) {
  return Record(kResultFailed);
}
std::int32_t SensorDevice::GetImageEx(std::uint8_t* /*image*/, std::uint32_t /*timeoutMs*/,
                                      SensorWindow /*window*/) {
  return Record(kResultFailed);
}
std::int32_t SensorDevice::CaptureWindow(std::uint8_t* /*image*/, std::uint32_t /*timeoutMs*/,
                                         SensorWindow /*window*/, std::uint32_t /*threshold*/) {
  return Record(kResultFailed);
}
std::int32_t SensorDevice::CaptureDC(std::uint8_t* /*image*/, std::uint32_t /*timeoutMs*/,
                                     SensorSurfaceHandle /*dc*/, SensorRect* /*rect*/,
                                     std::uint32_t /*threshold*/) {
  return Record(kResultFailed);
}
std::int32_t SensorDevice::SetCallback(std::int32_t /*type*/, CaptureCallback /*callback*/,
                                       std::uintptr_t /*userValue*/) {
  return kResultFailed;
}
std::int32_t SensorDevice::CaptureTimed(std::uint8_t* /*image*/, std::uint32_t /*timeoutMs*/,
                                        SensorSurfaceHandle /*dc*/, SensorRect* /*rect*/,
                                        std::uint32_t /*threshold*/) {
  return kResultFailed;
}
std::int32_t SensorDevice::CaptureOne(std::uint8_t* /*image*/) {
  return kResultFailed;
}

}  // namespace fpsensor
