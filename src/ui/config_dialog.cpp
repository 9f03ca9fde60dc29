/*
 * Runs a modal settings dialog for a sensor: it lays out the controls, turns slider positions into
 * brightness, contrast and gain, and shows captured frames and a status line. DoModal lends the
 * toolkit for one run, during which the toolkit's events arrive as calls to the handlers here.
 * Show takes a snapshot of the sensor's settings, which Cancel writes back and Teardown drops.
 * ApplySettings is the shared path from sliders to sensor for Ok, Preview and AutoExposure. The
 * brightness, contrast and gain fields outlive the window, while the applied_ fields tell a
 * committing call whether anything changed.
 */
#include "ui/config_dialog.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "imaging/exposure_sweep.h"
#include "imaging/gray_bitmap.h"
#include "imaging/image_statistics.h"

namespace fpsensor {

namespace {

using namespace ui;

// Initialise adds the size to the origin to get real edges: the image frame's {10, 13, 173, 204}
// becomes left 10, top 13, right 183, bottom 217. An entry written with edges instead of sizes
// would come out too large.
struct Placement {
  std::int32_t id = 0;
  Rect rect;  // left, top, then width and height carried in right and bottom
};

// Initialisation places every control again in pixels, whatever the template's dialog units
// come to with the font.
constexpr Placement kLayout[] = {
    {kIdImageFrame, {10, 13, 173, 204}},       {kIdGroupBox, {196, 8, 258, 123}},
    {kIdBrightnessCaption, {206, 28, 75, 20}}, {kIdBrightnessSlider, {286, 26, 125, 20}},
    {kIdBrightnessValue, {416, 28, 35, 20}},   {kIdContrastCaption, {206, 65, 75, 20}},
    {kIdContrastSlider, {286, 63, 125, 20}},   {kIdContrastValue, {416, 65, 35, 20}},
    {kIdGainCaption, {206, 102, 75, 20}},      {kIdGainSlider, {286, 100, 125, 20}},
    {kIdGainValue, {416, 102, 35, 20}},        {kIdProgress, {196, 142, 258, 10}},
    {kIdPreview, {196, 163, 125, 23}},         {kIdOk, {329, 163, 125, 23}},
    {kIdAutoExposure, {196, 193, 125, 23}},    {kIdCancel, {329, 193, 125, 23}},
    {kIdStatus, {10, 227, 442, 20}},
};

// The layout has to stay inside this size: the group box ends at 196 + 258 = 454 across and the
// status line at 227 + 20 = 247 down.
constexpr std::int32_t kDialogWidth = 473;
constexpr std::int32_t kDialogHeight = 284;

// The controls a busy sweep disables, in the order they are switched.
constexpr std::int32_t kSwitchedControls[] = {kIdBrightnessSlider,
                                              kIdContrastSlider,
                                              kIdGainSlider,
                                              kIdBrightnessValue,
                                              kIdContrastValue,
                                              kIdGainValue,
                                              kIdBrightnessCaption,
                                              kIdContrastCaption,
                                              kIdGainCaption,
                                              kIdPreview,
                                              kIdOk,
                                              kIdCancel,
                                              kIdAutoExposure};

// Looked at in this order for the default-button style; the last one that has it keeps the
// focus.
constexpr std::int32_t kFocusCandidates[] = {kIdPreview, kIdCancel, kIdAutoExposure, kIdOk};

constexpr char kReady[] = "Ready";
constexpr char kSaveQuestion[] = "Error on saving... Continue?";

// Inverse of the 1 << position used when the gain slider is read: gain 1 gives 0 and gain 2 gives
// 1. Any other gain also falls to position 0, so the result stays within the slider's range.
std::int32_t GainPosition(std::int32_t gain) {
  return gain == 2 ? 1 : 0;
}

}  // namespace

// Known codes copy a fixed text; any other code is put into a general message with its number.
// Both paths write through snprintf with kStatusBufferSize, so out is always terminated, but the
// caller must really provide that many bytes.
void StatusText(std::int32_t code, char* out) {
  const char* fixed = nullptr;
  switch (code) {
    case kResultOk:
      fixed = kReady;
      break;
    case kResultSamplingError:
      fixed = "Error on sampling";
      break;
    case kResultDeviceNotFound:
      fixed = "Device not found";
      break;
    case kResultNoBandwidth:
      fixed = "Short of USB bandwidth";
      break;
    case kResultBusy:
      fixed = "Used by another process";
      break;
    default:
      break;
  }
  if (fixed != nullptr) {
    std::snprintf(out, kStatusBufferSize, "%s", fixed);
    return;
  }
  // The longest case fits: 50 fixed characters plus 11 for -2147483648 make 61, and the terminator
  // 62.
  char text[64];
  std::snprintf(text, sizeof text, "Unknown error occurred (%d). Try to plug in again...",
                static_cast<int>(code));
  std::snprintf(out, kStatusBufferSize, "%s", text);
}

// The handlers use toolkit_ without checking it, so they may run only between these two
// assignments. The pointer is cleared afterwards because the toolkit belongs to the caller and
// this object lives on.
std::int32_t ConfigDialog::DoModal(DialogToolkit& toolkit) {
  toolkit_ = &toolkit;
  const std::int32_t result = toolkit.RunModal(*this);
  toolkit_ = nullptr;
  return result;
}

// A command from the image frame counts as a press of the preview button. Ids without an action,
// the sliders' among them, are ignored.
void ConfigDialog::OnCommand(std::int32_t id) {
  switch (id) {
    case kIdOk:
      Ok();
      break;
    case kIdCancel:
      Cancel();
      break;
    case kIdPreview:
    case kIdImageFrame:
      Preview();
      break;
    case kIdAutoExposure:
      AutoExposure();
      break;
    default:
      break;
  }
}

// Only the gain is reset here; brightness and contrast keep what the previous run left, which is
// what Show displays when no sensor is bound.
void ConfigDialog::Initialise() {
  gain_ = 1;
  for (const Placement& p : kLayout) {
    toolkit_->MoveControl(p.id, Rect{p.rect.left, p.rect.top, p.rect.left + p.rect.right,
                                     p.rect.top + p.rect.bottom});
  }
  toolkit_->ResizeDialog(kDialogWidth, kDialogHeight);
  for (const std::int32_t id : {kIdBrightnessSlider, kIdContrastSlider}) {
    toolkit_->SetSliderRange(id, 0, 100, false);
    toolkit_->SetSliderTick(id, 1);
    toolkit_->SetSliderTickFrequency(id, 10);
    toolkit_->SetSliderPageSize(id, 10);
  }
  // The gain slider holds an exponent, not the gain: position 0 stands for gain 1 and position 1
  // for gain 2. Widening the range would also need changes in GainPosition and in Show's check.
  toolkit_->SetSliderRange(kIdGainSlider, 0, 1, false);
  toolkit_->SetSliderTick(kIdGainSlider, 1);
  toolkit_->SetSliderTickFrequency(kIdGainSlider, 1);
  toolkit_->SetSliderPageSize(kIdGainSlider, 1);
  toolkit_->SetProgressRange(kIdProgress, 0, kProgressMax);
  if (sensor_ != nullptr) {
    // No finger wait while the dialog is open; Teardown switches it on again.
    sensor_->SetOption(0, 0);
    sensor_->PrepareSensor();
  }
}

// The format must take exactly one int. With the formats used here the longest text is 11 digits
// and sign plus a percent sign, which fits the 16 bytes.
void ConfigDialog::SetLabel(std::int32_t id, const char* format, std::int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, format, static_cast<int>(value));
  toolkit_->SetText(id, text);
}

// With a sensor bound, its current settings replace the remembered ones; without one, the fields
// are shown as they stand. The snapshot is overwritten on each call, so Cancel goes back to the
// settings found by the latest one.
void ConfigDialog::Show() {
  SensorInfo info = {};
  if (sensor_ != nullptr) {
    sensor_->GetDeviceInfo(&info);
    if (!saved_info_) {
      saved_info_ = std::make_unique<SensorInfo>();
    }
    *saved_info_ = info;
    // Setting the current and applied values together means that a commit with untouched sliders
    // finds no change.
    contrast_ = applied_contrast_ = info.contrast;
    brightness_ = applied_brightness_ = info.brightness;
    gain_ = applied_gain_ = info.gain;
  }
  toolkit_->SetSliderPosition(kIdBrightnessSlider, brightness_, true);
  toolkit_->SetSliderPosition(kIdContrastSlider, contrast_, true);
  // For example, a reported gain of 4 shows as 1 while applied_gain_ stays 4; the slider can yield
  // only 1 or 2, so neither choice compares equal.
  if (gain_ != 1 && gain_ != 2) {
    // The applied gain keeps the odd value, so the next commit sees a change.
    gain_ = 1;
  }
  toolkit_->SetSliderPosition(kIdGainSlider, GainPosition(gain_), true);
  toolkit_->SetProgressPosition(kIdProgress, 0);
  SetLabel(kIdBrightnessValue, "%d%%", brightness_);
  SetLabel(kIdContrastValue, "%d%%", contrast_);
  SetLabel(kIdGainValue, "%d", gain_);
}

// Updates only the label beside the slider. The sensor and the fields stay as they were until
// ApplySettings reads the positions.
void ConfigDialog::SliderMoved(std::int32_t sliderId) {
  const std::int32_t p = toolkit_->SliderPosition(sliderId);
  switch (sliderId) {
    case kIdBrightnessSlider:
      SetLabel(kIdBrightnessValue, "%3d%%", p);
      break;
    case kIdContrastSlider:
      SetLabel(kIdContrastValue, "%3d%%", p);
      break;
    case kIdGainSlider:
      SetLabel(kIdGainValue, "%d", 1 << p);
      break;
    default:
      break;
  }
}

// Sends the slider values to the sensor whether or not commit is set, and stops at the first
// failure, leaving the values already sent in place. With commit, it also records the values as
// applied and prepares the sensor, but only if one of them differs. Callers that pass false call
// PrepareSensor themselves.
std::int32_t ConfigDialog::ApplySettings(bool commit) {
  if (sensor_ == nullptr) {
    return kResultFailed;
  }
  brightness_ = toolkit_->SliderPosition(kIdBrightnessSlider);
  std::int32_t r = sensor_->SetBrightness(static_cast<std::uint32_t>(brightness_));
  if (r != kResultOk) {
    return r;
  }
  contrast_ = toolkit_->SliderPosition(kIdContrastSlider);
  r = sensor_->SetContrast(static_cast<std::uint32_t>(contrast_));
  if (r != kResultOk) {
    return r;
  }
  // Position 0 gives 1 << 0 = 1 and position 1 gives 1 << 1 = 2.
  gain_ = 1 << toolkit_->SliderPosition(kIdGainSlider);
  r = sensor_->SetGain(gain_);
  if (r != kResultOk) {
    return r;
  }
  if (!commit) {
    return kResultOk;
  }
  if (brightness_ == applied_brightness_ && contrast_ == applied_contrast_ &&
      gain_ == applied_gain_) {
    return kResultOk;
  }
  applied_brightness_ = brightness_;
  applied_contrast_ = contrast_;
  applied_gain_ = gain_;
  return sensor_->PrepareSensor();
}

// If the settings can't be applied, the user is asked whether to go on: No keeps the dialog open
// with the failure on the status line, any other answer closes it as accepted. With no sensor
// bound, ApplySettings fails, so the question appears then too.
void ConfigDialog::Ok() {
  SetStatus(kReady);
  const std::int32_t r = ApplySettings(false);
  if (r != kResultOk) {
    ShowStatus(r);
    if (toolkit_->ShowMessageBox(kSaveQuestion, kDialogCaption,
                                 kMessageBoxYesNo | kMessageBoxIconStop) == kAnswerNo) {
      return;
    }
  }
  SetStatus(kReady);
  if (sensor_ != nullptr) {
    sensor_->PrepareSensor();
    sensor_->Reserved11(0);
  }
  toolkit_->EndDialog(kDialogOk);
}

// Undoes what previews and sweeps have already sent to the sensor, since those write to it at
// once. The results are not checked, so the dialog closes even if the sensor refuses a value.
void ConfigDialog::Cancel() {
  if (sensor_ != nullptr && saved_info_) {
    sensor_->SetBrightness(static_cast<std::uint32_t>(saved_info_->brightness));
    sensor_->SetContrast(static_cast<std::uint32_t>(saved_info_->contrast));
    sensor_->SetGain(saved_info_->gain);
    sensor_->PrepareSensor();
    sensor_->Reserved11(0);
  }
  toolkit_->EndDialog(kDialogCancel);
}

// Runs when the window is destroyed, whichever button ended the dialog. The snapshot has to last
// until here because Cancel reads it.
void ConfigDialog::Teardown() {
  if (sensor_ != nullptr) {
    sensor_->SetOption(0, 1);
  }
  saved_info_.reset();
}

// AutoExposure calls this in pairs, so each way out after the disabling call has to enable the
// controls again.
void ConfigDialog::EnableControls(bool enable) {
  for (const std::int32_t id : kSwitchedControls) {
    toolkit_->EnableControl(id, enable);
  }
  for (const std::int32_t id : kFocusCandidates) {
    if ((toolkit_->ControlStyle(id) & kDefaultPushButtonStyle) != 0) {
      toolkit_->SetFocus(id);
    }
  }
}

// A sweep runs inside a single command handler; pumping between its steps lets the moved sliders
// and new labels show while it works.
void ConfigDialog::PumpMessages() {
  toolkit_->PumpMessages();
}

void ConfigDialog::SetStatus(const char* text) {
  toolkit_->SetText(kIdStatus, text);
}

void ConfigDialog::ShowStatus(std::int32_t code) {
  char text[kStatusBufferSize] = {};
  StatusText(code, text);
  SetStatus(text);
}

// Gives, for example, "Error on sampling, 3". The status text has at most 127 characters, so the
// line with its number fits in 256.
void ConfigDialog::ShowStepStatus(std::int32_t code, std::int32_t step) {
  char text[kStatusBufferSize];
  StatusText(code, text);
  char line[256];
  std::snprintf(line, sizeof line, "%s, %d", text, static_cast<int>(step));
  SetStatus(line);
}

void ConfigDialog::ShowNothingMeasuredStatus(std::int32_t code) {
  char text[kStatusBufferSize];
  StatusText(code, text);
  char line[256];
  std::snprintf(line, sizeof line, "No frame measured: %s", text);
  SetStatus(line);
}

// With the frame at its laid-out 173 by 204, the picture area is 163 by 194.
SensorRect ConfigDialog::PreviewRect() {
  const Rect frame = toolkit_->ControlWindowRect(kIdImageFrame);
  return SensorRect{0, 0, frame.Width() - 10, frame.Height() - 10};
}

void ConfigDialog::Draw(imaging::GrayBitmap& bitmap) {
  const SensorRect rect = PreviewRect();
  bitmap.Draw(&rect);
}

// Dereferences sensor_, so callers check it first. The outputs are written only on success; a call
// that succeeds but reports, say, a 2 by 2 image is shown as kResultFailed.
bool ConfigDialog::ImageSize(std::int32_t& width, std::int32_t& height) {
  SensorInfo info = {};
  const std::int32_t r = sensor_->GetDeviceInfo(&info);
  // Capturing needs a buffer of the sensor's whole image, and the deviation a few pixels each
  // way: without a known size the action stops with the failure shown.
  if (r != kResultOk || info.width < 3 || info.height < 3) {
    ShowStatus(r != kResultOk ? r : kResultFailed);
    return false;
  }
  width = info.width;
  height = info.height;
  return true;
}

// Commits the slider values, then captures and draws one frame. Each failure ends the action with
// its text on the status line, and nothing is drawn.
void ConfigDialog::Preview() {
  const std::int32_t r = ApplySettings(true);
  if (r != kResultOk) {
    ShowStatus(r);
    return;
  }
  SetStatus(kReady);
  if (sensor_ == nullptr) {
    return;
  }
  std::int32_t w = 0;
  std::int32_t h = 0;
  if (!ImageSize(w, h)) {
    return;
  }
  imaging::GrayBitmap bitmap(toolkit_->ControlWindow(kIdImageFrame));
  bitmap.SetSize(w, h);
  // One byte a pixel. Widening both factors before the multiplication keeps the product from
  // overflowing 32 bits.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  // Needed even after a commit, because ApplySettings skips its own PrepareSensor when no value
  // has changed.
  sensor_->PrepareSensor();
  const std::int32_t captured = sensor_->GetImage(buffer.data());
  if (captured != kResultOk) {
    ShowStatus(captured);
    return;
  }
  bitmap.SetImage(buffer.data());
  Draw(bitmap);
}

// Starts from the slider values, lets RunExposureSweep try gains and brightnesses through the two
// callbacks below, then sets the chosen pair on the sensor, the fields and the sliders. The
// contrast stays at the slider's value throughout.
void ConfigDialog::AutoExposure() {
  if (sensor_ == nullptr) {
    return;
  }
  const std::int32_t r = ApplySettings(false);
  if (r != kResultOk) {
    ShowStatus(r);
    return;
  }
  SetStatus(kReady);
  EnableControls(false);
  toolkit_->ShowControl(kIdProgress);
  toolkit_->SetProgressPosition(kIdProgress, 0);
  std::int32_t w = 0;
  std::int32_t h = 0;
  if (!ImageSize(w, h)) {
    toolkit_->SetProgressPosition(kIdProgress, 0);
    EnableControls(true);
    return;
  }
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  imaging::GrayBitmap bitmap(toolkit_->ControlWindow(kIdImageFrame));
  bitmap.SetSize(w, h);
  toolkit_->SetProgressPosition(kIdProgress, 5);

  // Set once any step captures a frame. One success is enough to trust the sweep's choice over the
  // slider values; last_failure is shown only when there was none.
  bool measured = false;
  std::int32_t last_failure = kResultOk;
  imaging::SweepSteps steps;
  steps.beginPass = [&](std::int32_t gain) {
    sensor_->SetGain(gain);
    toolkit_->SetSliderPosition(kIdGainSlider, GainPosition(gain), true);
    PumpMessages();
    SetLabel(kIdGainValue, "%d", gain);
  };
  // Tries one brightness at the current gain: sets it, captures, draws the frame and returns its
  // deviation as the score. A failed capture returns nullopt, so the step has no score.
  steps.measure = [&](std::int32_t gain, int step, std::int32_t b) -> std::optional<std::int32_t> {
    // The gain-2 pass fills the bar's first half, the gain-1 pass its second.
    const std::int32_t base = gain == imaging::kSweepFirstGain ? kSweepEnough : 0;
    toolkit_->SetSliderPosition(kIdBrightnessSlider, b, true);
    PumpMessages();
    SetLabel(kIdBrightnessValue, "%3d%%", b);
    sensor_->SetBrightness(static_cast<std::uint32_t>(b));
    sensor_->PrepareSensor();
    // At brightness 40 the gain-2 pass shows 40 - 115 + 125 = 50 before the capture and 55 after
    // it; the gain-1 pass, with base 0, shows 165 and 170.
    toolkit_->SetProgressPosition(kIdProgress, b - base + 125);
    const std::int32_t captured = sensor_->GetImage(buffer.data());
    if (captured != kResultOk) {
      ShowStepStatus(captured, step);
      last_failure = captured;
      return std::nullopt;
    }
    measured = true;
    bitmap.SetImage(buffer.data());
    Draw(bitmap);
    toolkit_->SetProgressPosition(kIdProgress, b - base + 130);
    // ComputeDeviation also delivers the mean, which the sweep does not use.
    std::int32_t mean = 0;
    return imaging::ComputeDeviation(w, h, buffer.data(), &mean);
  };
  const imaging::SweepChoice choice = imaging::RunExposureSweep(steps, kSweepEnough);
  // With no step measured the sweep has nothing to choose from: the pair the sliders gave is
  // kept, as the sensor's own calibration keeps its parameters, rather than a blind gain 2 and
  // brightness 0, and the status line says so instead of leaving the last step's failure.
  const std::int32_t brightness = measured ? choice.brightness : brightness_;
  // When nothing was measured, brightness_ and gain_ still hold what ApplySettings read from the
  // sliders, because the callbacks move the sliders but leave the fields alone.
  const std::int32_t gain = measured ? choice.gain : gain_;

  // The gain first: the exposure follows the gain current when the brightness is set, and the
  // last pass may have run at the other gain.
  sensor_->SetGain(gain);
  sensor_->SetBrightness(static_cast<std::uint32_t>(brightness));
  sensor_->PrepareSensor();
  toolkit_->SetProgressPosition(kIdProgress, kProgressMax);
  if (!measured) {
    // Otherwise one more frame is taken with the chosen pair, since the last one drawn may come
    // from a different step.
    ShowNothingMeasuredStatus(last_failure);
  } else if (sensor_->GetImage(buffer.data()) == kResultOk) {
    bitmap.SetImage(buffer.data());
    Draw(bitmap);
  }
  // The sensor already has these values, so they count as applied, and a later Preview does not
  // see them as a change.
  brightness_ = applied_brightness_ = brightness;
  gain_ = applied_gain_ = gain;
  // The callbacks left the sliders and labels at the last step tried, so they are moved to the
  // final values before the controls are enabled.
  toolkit_->SetSliderPosition(kIdBrightnessSlider, brightness_, true);
  toolkit_->SetSliderPosition(kIdContrastSlider, contrast_, true);
  toolkit_->SetSliderPosition(kIdGainSlider, GainPosition(gain_), true);
  SetLabel(kIdBrightnessValue, "%3d%%", brightness_);
  SetLabel(kIdContrastValue, "%3d%%", contrast_);
  SetLabel(kIdGainValue, "%d", gain_);
  toolkit_->SetProgressPosition(kIdProgress, 0);
  EnableControls(true);
  bitmap.Release();
}

}  // namespace fpsensor
