// The dialog toolkit seam: what the configuration dialog's logic needs from a window toolkit.
// Controls are addressed by their ids in dialog template 3001. The Win32 toolkit realises it with
// the template compiled into the module and comctl32's trackbar and progress controls; tests use
// a scripted toolkit that records every call and lets them act as the user.
#pragma once

#include <cstdint>

#include "fpsensor.h"

namespace fpsensor::ui {

// Control ids of the template.
enum ControlId : std::int32_t {
  kIdOk = 1,
  kIdCancel = 2,
  kIdAutoExposure = 3,
  kIdPreview = 4,
  kIdProgress = 3000,
  kIdBrightnessSlider = 3001,
  kIdContrastSlider = 3002,
  kIdGainSlider = 3003,
  kIdBrightnessValue = 3004,
  kIdContrastValue = 3005,
  kIdGainValue = 3006,
  kIdBrightnessCaption = 3007,
  kIdContrastCaption = 3008,
  kIdGainCaption = 3009,
  kIdImageFrame = 7000,
  kIdGroupBox = 7001,
  kIdStatus = 7002,
};

inline constexpr std::int32_t kDialogTemplate = 3001;
inline constexpr char kDialogCaption[] = "Device Configuration";

// Window style bit of a default push button.
inline constexpr std::uint32_t kDefaultPushButtonStyle = 0x1;

// Message box flags and answers, with the values the system uses.
inline constexpr std::uint32_t kMessageBoxYesNo = 0x4;
inline constexpr std::uint32_t kMessageBoxIconStop = 0x10;
inline constexpr std::int32_t kAnswerYes = 6;
inline constexpr std::int32_t kAnswerNo = 7;

// Results of a modal run.
inline constexpr std::int32_t kDialogOk = 1;
inline constexpr std::int32_t kDialogCancel = 2;

// A rectangle as left, top, right, bottom.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t Width() const { return right - left; }
  std::int32_t Height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

// What the toolkit reports to the dialog's logic while a modal run lasts.
class DialogEvents {
 public:
  // The window and its controls exist; the first event of a run.
  virtual void OnInit() = 0;
  // The window's show state changed.
  virtual void OnShow() = 0;
  // A horizontal slider sent a scroll notification.
  virtual void OnHScroll(std::int32_t sliderId) = 0;
  // A command with notification 0 (a click) from a control; the ok and cancel commands too.
  virtual void OnCommand(std::int32_t id) = 0;
  // The window is to be painted.
  virtual void OnPaint() = 0;
  // The modal loop has ended; the controls still exist. The last event of a run.
  virtual void OnDestroy() = 0;

 protected:
  ~DialogEvents() = default;
};

class DialogToolkit {
 public:
  virtual ~DialogToolkit() = default;

  // Creates the dialog from template 3001 with no owner, runs it modally, reporting to events,
  // and returns what EndDialog was given; -1 when the window cannot be created.
  virtual std::int32_t RunModal(DialogEvents& events) = 0;
  // Ends the modal loop after the current event with the result.
  virtual void EndDialog(std::int32_t result) = 0;

  // Places a control in the dialog's client coordinates and repaints it.
  virtual void MoveControl(std::int32_t id, const Rect& rect) = 0;
  // Sets the dialog's outer size (frame and caption included), keeping its place.
  virtual void ResizeDialog(std::int32_t width, std::int32_t height) = 0;
  // The outer rectangle of a control in screen coordinates.
  virtual Rect ControlWindowRect(std::int32_t id) = 0;

  virtual void SetText(std::int32_t id, const char* text) = 0;
  virtual void EnableControl(std::int32_t id, bool enable) = 0;
  virtual void ShowControl(std::int32_t id) = 0;
  virtual void SetFocus(std::int32_t id) = 0;
  virtual std::uint32_t ControlStyle(std::int32_t id) = 0;

  // Sliders (trackbars).
  virtual void SetSliderRange(std::int32_t id, std::int32_t low, std::int32_t high,
                              bool redraw) = 0;
  virtual void SetSliderTick(std::int32_t id, std::int32_t position) = 0;
  virtual void SetSliderTickFrequency(std::int32_t id, std::int32_t frequency) = 0;
  virtual void SetSliderPageSize(std::int32_t id, std::int32_t size) = 0;
  virtual void SetSliderPosition(std::int32_t id, std::int32_t position, bool redraw) = 0;
  virtual std::int32_t SliderPosition(std::int32_t id) = 0;

  // The progress bar.
  virtual void SetProgressRange(std::int32_t id, std::int32_t low, std::int32_t high) = 0;
  virtual void SetProgressPosition(std::int32_t id, std::int32_t position) = 0;

  // A modal message box owned by the dialog; returns the answer.
  virtual std::int32_t ShowMessageBox(const char* text, const char* caption,
                                      std::uint32_t flags) = 0;
  // Dispatches every message waiting in the calling thread's queue; never waits.
  virtual void PumpMessages() = 0;
  // The window of a control, for drawing into it.
  virtual SensorWindow ControlWindow(std::int32_t id) = 0;
};

// The toolkit the platform offers for Configure: the Win32 one on Windows; on other platforms
// none unless a host or test installed one. Null means there is no window system.
DialogToolkit* PlatformToolkit();
// Installs a toolkit for Configure to use (null: back to the platform's own). Not owned.
void SetToolkitOverride(DialogToolkit* toolkit);

}  // namespace fpsensor::ui
