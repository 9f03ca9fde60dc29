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

// The capture switch at either end is the same recording step as in a capture, so after a
// calibration that measured a step the last result is that of the final switch-off (0, or 2),
// not the 3 of the null-buffer captures before it.
//
// A sweep that measured no step at all (the lock held by another process, the device gone,
// every frame refused, no working buffer) has nothing to choose from: the parameters the object
// had are kept and sent again, and the call fails with the code of the last measured capture
// (2 without a working buffer), so that a host does not take a blind guess for a calibration.
// That failure is recorded last: a host that asks GetLastResult afterwards must not read the 0
// of the switch-off as a calibration that worked.
std::int32_t SensorDevice::AutoExposure() {
  return Slot([&] { return AutoExposureBody(); });
}

std::int32_t SensorDevice::AutoExposureBody() {
  // The steps are made first: they are all that can fail to allocate, and nothing has
  // changed yet when they do.
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::unique_ptr<std::uint8_t[]> image;
  bool measured = false;
  std::int32_t last_failure = kResultOk;
  imaging::SweepSteps steps;
  steps.beginPass = [this](std::int32_t gain) { GainStep(gain); };
  steps.measure = [&](std::int32_t /*gain*/, int /*step*/,
                      std::int32_t brightness) -> std::optional<std::int32_t> {
    BrightnessStep(static_cast<std::uint32_t>(brightness));
    // Two captures without a frame let the sensor settle at the new exposure.
    GetImage(nullptr);
    GetImage(nullptr);
    const std::int32_t r = GetImage(image.get());
    if (r != kResultOk) {
      last_failure = r;
      return std::nullopt;
    }
    measured = true;
    std::int32_t mean = 0;
    return imaging::ComputeDeviation(width, height, image.get(), &mean);
  };
  const std::int32_t brightness_before = brightness_;
  const std::int32_t gain_before = gain_;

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
  const bool allocated = image != nullptr;
  const imaging::SweepChoice choice = imaging::RunExposureSweep(steps, kEnoughDeviation);

  // Stored first: a brightness above 100 from the settings file is kept as it was, although
  // the brightness step refuses to send it (the reopen's set-up reports that, as at any open).
  brightness_ = measured ? choice.brightness : brightness_before;
  gain_ = measured ? choice.gain : gain_before;
  BrightnessStep(static_cast<std::uint32_t>(brightness_));
  GainStep(gain_);
  Reopen();
  GetImage(nullptr);
  GetImage(nullptr);
  image.reset();
  SetOption(0, 1);
  CaptureSwitchStep(false);
  if (measured) {
    return kResultOk;
  }
  return Record(allocated ? last_failure : kResultFailed);
}

std::int32_t SensorDevice::CalibrateExposure() {
  return Slot([&] { return AutoExposure(); });
}

}  // namespace fpsensor
