// A scripted dialog toolkit for tests: it keeps the state of every control of template 3001,
// records what the dialog's logic does to each, and lets a test act as the user: press a button,
// move a slider, answer the message box. A run takes its user actions from a script; a script
// that ends with the dialog still open ends the run with kScriptRanOut.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fpsensor.h"
#include "ui/dialog_toolkit.h"

namespace fpsensor::testing {

struct ScriptedControl {
  std::int32_t id = 0;
  std::string text;
  std::uint32_t style = 0;  // only the default-push-button bit is modelled
  bool enabled = true;
  bool visible = true;
  ui::Rect rect;  // in the dialog's client coordinates
  std::int32_t moves = 0;
  // Sliders.
  std::int32_t sliderLow = 0;
  std::int32_t sliderHigh = 100;
  std::int32_t sliderPosition = 0;
  std::vector<std::int32_t> ticks;
  std::int32_t tickFrequency = 1;
  std::int32_t pageSize = 0;
  // The progress bar: what was asked for, and what it shows (held within its range).
  std::int32_t progressLow = 0;
  std::int32_t progressHigh = 100;
  std::int32_t progressShown = 0;
  std::vector<std::int32_t> progressRequests;
  std::vector<std::string> texts;  // every text set, in order
};

struct MessageBoxCall {
  std::string text;
  std::string caption;
  std::uint32_t flags = 0;
  std::string statusWhenShown;
};

class ScriptedToolkit final : public ui::DialogToolkit {
 public:
  static constexpr std::int32_t kScriptRanOut = -100;
  // The image frame's border, each way: its client area is its outer size less twice this.
  static constexpr std::int32_t kFrameBorder = 5;
  // Where the dialog's client area lies on the "screen".
  static constexpr std::int32_t kClientLeft = 50;
  static constexpr std::int32_t kClientTop = 70;

  using Action = std::function<void(ScriptedToolkit&)>;

  ScriptedToolkit();

  // --- The script -------------------------------------------------------------------------
  void Then(Action action) { script_.push_back(std::move(action)); }
  void ThenPress(std::int32_t id) {
    Then([id](ScriptedToolkit& t) { t.Press(id); });
  }
  void ThenMove(std::int32_t id, std::int32_t position) {
    Then([id, position](ScriptedToolkit& t) { t.MoveSlider(id, position); });
  }
  void Answer(std::int32_t answer) { answers_.push_back(answer); }
  // Runs at every message pump, with the number of pumps so far.
  void OnPump(std::function<void(ScriptedToolkit&, int)> hook) { pump_hook_ = std::move(hook); }

  // --- The user, during a run --------------------------------------------------------------
  // Clicks a control; a disabled one delivers nothing. False when nothing was delivered.
  bool Press(std::int32_t id);
  // Drags a slider to a position (held in its range) and notifies the dialog.
  bool MoveSlider(std::int32_t id, std::int32_t position);

  // --- What happened -----------------------------------------------------------------------
  const ScriptedControl& Control(std::int32_t id) const { return controls_.at(id); }
  std::string Text(std::int32_t id) const { return Control(id).text; }
  std::int32_t Focus() const { return focus_; }
  std::int32_t DialogWidth() const { return dialog_width_; }
  std::int32_t DialogHeight() const { return dialog_height_; }
  const std::vector<MessageBoxCall>& MessageBoxes() const { return boxes_; }
  bool UnansweredBox() const { return unanswered_box_; }
  int Pumps() const { return pumps_; }
  int Runs() const { return runs_; }
  bool Open() const { return open_; }
  // Every call of the dialog, in order: "move 7000 10,13,173,204", "text 3004 40%", ...
  const std::vector<std::string>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  // The image frame's pixels (blue, green, red, unused), its client size.
  const SensorSurface& FrameSurface() const { return frame_surface_; }
  const std::vector<std::uint8_t>& FramePixels() const { return frame_pixels_; }
  void ClearFrame();
  // Sets a button's default-push-button style, as the dialog manager would move it.
  void SetDefaultButton(std::int32_t id, bool on);

  // --- ui::DialogToolkit ---------------------------------------------------------------------
  std::int32_t RunModal(ui::DialogEvents& events) override;
  void EndDialog(std::int32_t result) override;
  void MoveControl(std::int32_t id, const ui::Rect& rect) override;
  void ResizeDialog(std::int32_t width, std::int32_t height) override;
  ui::Rect ControlWindowRect(std::int32_t id) override;
  void SetText(std::int32_t id, const char* text) override;
  void EnableControl(std::int32_t id, bool enable) override;
  void ShowControl(std::int32_t id) override;
  void SetFocus(std::int32_t id) override;
  std::uint32_t ControlStyle(std::int32_t id) override;
  void SetSliderRange(std::int32_t id, std::int32_t low, std::int32_t high, bool redraw) override;
  void SetSliderTick(std::int32_t id, std::int32_t position) override;
  void SetSliderTickFrequency(std::int32_t id, std::int32_t frequency) override;
  void SetSliderPageSize(std::int32_t id, std::int32_t size) override;
  void SetSliderPosition(std::int32_t id, std::int32_t position, bool redraw) override;
  std::int32_t SliderPosition(std::int32_t id) override;
  void SetProgressRange(std::int32_t id, std::int32_t low, std::int32_t high) override;
  void SetProgressPosition(std::int32_t id, std::int32_t position) override;
  std::int32_t ShowMessageBox(const char* text, const char* caption, std::uint32_t flags) override;
  void PumpMessages() override;
  SensorWindow ControlWindow(std::int32_t id) override;

 private:
  ScriptedControl& At(std::int32_t id);
  void Log(std::string entry) { calls_.push_back(std::move(entry)); }
  void ResetControls();
  // The frame's surface follows its size.
  void SizeFrame();

  std::map<std::int32_t, ScriptedControl> controls_;
  std::deque<Action> script_;
  std::deque<std::int32_t> answers_;
  std::function<void(ScriptedToolkit&, int)> pump_hook_;
  std::vector<MessageBoxCall> boxes_;
  std::vector<std::string> calls_;
  ui::DialogEvents* events_ = nullptr;
  bool open_ = false;
  bool ended_ = false;
  bool unanswered_box_ = false;
  std::int32_t result_ = 0;
  std::int32_t focus_ = 0;
  std::int32_t dialog_width_ = 0;
  std::int32_t dialog_height_ = 0;
  int pumps_ = 0;
  int runs_ = 0;
  std::vector<std::uint8_t> frame_pixels_;
  SensorSurface frame_surface_ = {nullptr, 0, 0, 0};
  SensorWindowTarget frame_window_ = {nullptr, nullptr};
};

}  // namespace fpsensor::testing
