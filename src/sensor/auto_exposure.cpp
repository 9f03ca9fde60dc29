// Exposure calibration: sweeps brightness at gain 2 and then gain 1, keeps the pair whose image
// has the most contrast, and sets the device up again with it.
#include <memory>
#include <new>
#include <optional>

#include "imaging/exposure_sweep.h"
#include "imaging/image_statistics.h"
#include "sensor/sensor_device.h"

namespace fpsensor {
namespace {

// A first pass whose best deviation is above this needs no second one.
constexpr std::int32_t kEnoughDeviation = 90;

}  // namespace

// The capture switch at either end is the same recording step as in a capture, so the last
// result afterwards is that of the final switch-off (0, or 2), not the 3 of the null-buffer
// captures before it.
std::int32_t SensorDevice::AutoExposure() {
  return Slot([&] { return AutoExposureBody(); });
}

std::int32_t SensorDevice::AutoExposureBody() {
  // The steps are made first: they are all that can fail to allocate, and nothing has
  // changed yet when they do.
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::unique_ptr<std::uint8_t[]> image;
  imaging::SweepSteps steps;
  steps.beginPass = [this](std::int32_t gain) { GainStep(gain); };
  steps.measure = [&](std::int32_t /*gain*/, int /*step*/,
                      std::int32_t brightness) -> std::optional<std::int32_t> {
    BrightnessStep(static_cast<std::uint32_t>(brightness));
    // Two captures without a frame let the sensor settle at the new exposure.
    GetImage(nullptr);
    GetImage(nullptr);
    if (GetImage(image.get()) != kResultOk) {
      return std::nullopt;
    }
    std::int32_t mean = 0;
    return imaging::ComputeDeviation(width, height, image.get(), &mean);
  };

  SetOption(0, 0);  // whatever lies on the sensor is measured, finger or not
  CaptureSwitchStep(true);
  SensorInfo info = {};
  GetDeviceInfo(&info);
  width = info.width;
  height = info.height;
  if (width > 0 && height > 0) {
    image.reset(
        new (std::nothrow)
            std::uint8_t[static_cast<std::size_t>(width) * static_cast<std::size_t>(height)]());
  }
  const imaging::SweepChoice choice = imaging::RunExposureSweep(steps, kEnoughDeviation);

  brightness_ = choice.brightness;
  gain_ = choice.gain;
  BrightnessStep(static_cast<std::uint32_t>(choice.brightness));
  GainStep(choice.gain);
  Reopen();
  GetImage(nullptr);
  GetImage(nullptr);
  image.reset();
  SetOption(0, 1);
  CaptureSwitchStep(false);
  return kResultOk;
}

std::int32_t SensorDevice::CalibrateExposure() {
  return Slot([&] { return AutoExposure(); });
}

}  // namespace fpsensor
