// ConfigDialog: the modal "Device Configuration" dialog's logic, written once over the dialog
// toolkit seam. The module shares one object (the registry owns it); it outlives its window,
// which exists only while DoModal runs. It reaches the sensor only through ISensor, like any
// host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fpsensor.h"
#include "ui/dialog_toolkit.h"

namespace fpsensor {

namespace imaging {
class GrayBitmap;
}

// The buffer StatusText's callers pass: every text of the table fits.
inline constexpr std::size_t kStatusBufferSize = 128;

// The status line text of a result code into out (at least kStatusBufferSize bytes).
void StatusText(std::int32_t code, char* out);

class ConfigDialog final : private ui::DialogEvents {
 public:
  static constexpr std::int32_t kInitialBrightness = 40;
  static constexpr std::int32_t kInitialContrast = 20;
  static constexpr std::int32_t kInitialGain = 1;
  static constexpr std::int32_t kProgressMax = 215;
  // A sweep pass whose best deviation is above this skips the gain-1 pass.
  static constexpr std::int32_t kSweepEnough = 115;

  ConfigDialog() = default;
  ~ConfigDialog() = default;
  ConfigDialog(const ConfigDialog&) = delete;
  ConfigDialog& operator=(const ConfigDialog&) = delete;

  // Binds the sensor the next runs act on; not owned.
  void BindSensor(ISensor* sensor) { sensor_ = sensor; }
  // Runs the dialog modally on the toolkit; returns what the toolkit's run returned.
  std::int32_t DoModal(ui::DialogToolkit& toolkit);

  // Actions and routines, as the toolkit's events reach them during a run.
  void Initialise();
  void Show();
  void SliderMoved(std::int32_t sliderId);
  std::int32_t ApplySettings(bool commit);
  void Ok();
  void Cancel();
  void Preview();
  void AutoExposure();
  void Teardown();
  void EnableControls(bool enable);
  void PumpMessages();
  void SetStatus(const char* text);
  void ShowStatus(std::int32_t code);
  void ShowStepStatus(std::int32_t code, std::int32_t step);
  // The end of a sweep whose every capture failed, with the last failure's text.
  void ShowNothingMeasuredStatus(std::int32_t code);

  ISensor* sensor() const { return sensor_; }
  const SensorInfo* savedInfo() const { return saved_info_.get(); }
  std::int32_t brightness() const { return brightness_; }
  std::int32_t contrast() const { return contrast_; }
  std::int32_t gain() const { return gain_; }
  std::int32_t appliedBrightness() const { return applied_brightness_; }
  std::int32_t appliedContrast() const { return applied_contrast_; }
  std::int32_t appliedGain() const { return applied_gain_; }

 private:
  // ui::DialogEvents
  void OnInit() override { Initialise(); }
  void OnShow() override { Show(); }
  void OnHScroll(std::int32_t sliderId) override { SliderMoved(sliderId); }
  void OnCommand(std::int32_t id) override;
  void OnPaint() override {}
  void OnDestroy() override { Teardown(); }

  // The image frame's outer size less 10 each way, at the frame's client origin.
  SensorRect PreviewRect();
  void Draw(imaging::GrayBitmap& bitmap);
  // The sensor's image size into width and height; false (and the failure on the status line)
  // when it is not known.
  bool ImageSize(std::int32_t& width, std::int32_t& height);
  void SetLabel(std::int32_t id, const char* format, std::int32_t value);

  ui::DialogToolkit* toolkit_ = nullptr;
  ISensor* sensor_ = nullptr;
  std::unique_ptr<SensorInfo> saved_info_;
  std::int32_t brightness_ = kInitialBrightness;
  std::int32_t contrast_ = kInitialContrast;
  std::int32_t gain_ = kInitialGain;
  std::int32_t applied_brightness_ = -1;
  std::int32_t applied_contrast_ = -1;
  std::int32_t applied_gain_ = -1;
};

}  // namespace fpsensor
