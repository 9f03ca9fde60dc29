/*
 * Plays the window toolkit in memory, so a dialog can be driven by a queue of scripted actions
 * without a real window. RunModal rebuilds the controls, sends init and show, then runs actions
 * until the dialog ends or the queue is empty, and finally sends destroy. Actions reach the dialog
 * through Press and MoveSlider; the dialog answers through the control setters, which update the
 * stored state and mostly log one line each. That state outlives the run, so tests can inspect it
 * afterwards. The pixel surface follows the image frame's rectangle and is rebuilt whenever the
 * frame moves.
 */
#include "tests/ui/scripted_toolkit.h"

#include <algorithm>
#include <stdexcept>

namespace fpsensor::testing {

namespace {

using namespace ui;

struct TemplateControl {
  std::int32_t id;
  const char* text;
  bool defaultButton;
  Rect rect;  // x, y, width, height in dialog units, taken as pixels until the dialog moves it
};

// Template 3001 in its order, which is also the tab order.
constexpr TemplateControl kTemplate[] = {
    {kIdStatus, "Ready", false, {7, 143, 219, 12}},
    {kIdOk, "&OK", true, {164, 101, 62, 14}},
    {kIdCancel, "&Cancel", false, {164, 121, 62, 14}},
    {kIdPreview, "&Preview", false, {98, 101, 62, 14}},
    {kIdAutoExposure, "&Auto Exposure", false, {98, 121, 62, 14}},
    {kIdBrightnessSlider, "Slider1", false, {140, 16, 65, 15}},
    {kIdContrastSlider, "Slider1", false, {140, 39, 65, 15}},
    {kIdGainSlider, "Slider1", false, {140, 62, 65, 15}},
    {kIdBrightnessValue, "100%", false, {206, 17, 18, 15}},
    {kIdContrastValue, "100%", false, {206, 40, 18, 15}},
    {kIdGainValue, "1", false, {206, 63, 18, 15}},
    {kIdBrightnessCaption, "Brightness", false, {101, 17, 36, 15}},
    {kIdContrastCaption, "Contrast", false, {101, 40, 36, 15}},
    {kIdGainCaption, "Gain", false, {101, 63, 36, 15}},
    {kIdProgress, "Progress1", false, {98, 88, 128, 7}},
    {kIdGroupBox, "", false, {97, 5, 129, 77}},
    {kIdImageFrame, "", false, {7, 7, 82, 129}},
};

// The first control with a tab stop in template order: the dialog manager's initial focus.
constexpr std::int32_t kFirstTabStop = kIdOk;

// Gives the log its 1 or 0, as in "enable 3001 0"; tests compare these lines as exact text.
std::string Flag(bool on) {
  return on ? "1" : "0";
}

}  // namespace

// Gives a test controls to look at before any run, but RunModal resets them, so changes that
// should affect a run belong in a script action.
ScriptedToolkit::ScriptedToolkit() {
  ResetControls();
}

void ScriptedToolkit::ResetControls() {
  // Recorded texts, ticks and progress requests go with the old controls, so they cover a single
  // run. The call log and the pump count are not reset here.
  controls_.clear();
  for (const TemplateControl& t : kTemplate) {
    ScriptedControl c;
    c.id = t.id;
    c.text = t.text;
    c.style = t.defaultButton ? kDefaultPushButtonStyle : 0;
    // The table holds width and height in the right and bottom places; this turns them into edges.
    // OK's {164, 101, 62, 14} becomes {164, 101, 226, 115}.
    c.rect = Rect{t.rect.left, t.rect.top, t.rect.left + t.rect.right, t.rect.top + t.rect.bottom};
    controls_[t.id] = c;
  }
  // Has to come after the loop, since it reads the image frame's freshly restored rectangle.
  SizeFrame();
}

void ScriptedToolkit::SizeFrame() {
  const Rect rect = controls_.at(kIdImageFrame).rect;
  // Takes the border off both sides. The floor of 0 matters because a negative size would turn
  // into a huge one when converted to size_t below.
  frame_surface_.width = std::max(0, rect.Width() - 2 * kFrameBorder);
  frame_surface_.height = std::max(0, rect.Height() - 2 * kFrameBorder);
  frame_surface_.stride = frame_surface_.width * 4;
  frame_pixels_.assign(static_cast<std::size_t>(frame_surface_.stride) *
                           static_cast<std::size_t>(frame_surface_.height),
                       0);
  // Must follow assign, which may reallocate. A pixel pointer obtained before a move of the frame
  // is therefore no longer valid after it.
  frame_surface_.pixels = frame_pixels_.data();
  frame_window_.surface = &frame_surface_;
}

ScriptedControl& ScriptedToolkit::At(std::int32_t id) {
  const auto found = controls_.find(id);
  if (found == controls_.end()) {
    // Throwing with the id makes a wrong control number fail at once, where operator[] would
    // quietly create an empty control.
    throw std::out_of_range("no control " + std::to_string(id));
  }
  return found->second;
}

// Returns the value given to EndDialog, or kScriptRanOut if the actions were used up first, so a
// test can tell a closed dialog from an unfinished script.
std::int32_t ScriptedToolkit::RunModal(DialogEvents& events) {
  ++runs_;
  ResetControls();
  calls_.push_back("run");
  events_ = &events;
  open_ = true;
  ended_ = false;
  result_ = 0;
  events.OnInit();
  // Set after OnInit, so it replaces any focus chosen there, while OnShow and later actions can
  // still move it.
  focus_ = kFirstTabStop;
  events.OnShow();
  // EndDialog just raises a flag, so the action that caused it runs to its end first. Actions
  // still queued at that point stay for the next run.
  while (!ended_ && !script_.empty()) {
    // The action is moved out and removed before it runs, so it can add further actions without
    // disturbing itself.
    Action action = std::move(script_.front());
    script_.pop_front();
    action(*this);
  }
  if (!ended_) {
    result_ = kScriptRanOut;
  }
  events.OnDestroy();
  open_ = false;
  // From here on Press and MoveSlider return false rather than call into a dialog that may be
  // gone.
  events_ = nullptr;
  return result_;
}

bool ScriptedToolkit::Press(std::int32_t id) {
  // True means delivered, not that the command succeeded. The null test comes first, so an unknown
  // id throws only while a dialog is open.
  if (events_ == nullptr || ended_ || !At(id).enabled) {
    return false;
  }
  events_->OnCommand(id);
  return true;
}

bool ScriptedToolkit::MoveSlider(std::int32_t id, std::int32_t position) {
  ScriptedControl& c = At(id);
  if (events_ == nullptr || ended_ || !c.enabled) {
    return false;
  }
  // The position is stored before the event goes out, because the dialog reads it back through
  // SliderPosition. Out-of-range values stop at the limits: 150 on a 0 to 100 slider gives 100.
  c.sliderPosition = std::clamp(position, c.sliderLow, c.sliderHigh);
  events_->OnHScroll(id);
  return true;
}

// Blanks the pixels but keeps the surface's size and address.
void ScriptedToolkit::ClearFrame() {
  std::fill(frame_pixels_.begin(), frame_pixels_.end(), std::uint8_t{0});
}

void ScriptedToolkit::SetDefaultButton(std::int32_t id, bool on) {
  ScriptedControl& c = At(id);
  // Touches this one style bit and no other control, so two buttons can carry the default style
  // together.
  c.style = on ? (c.style | kDefaultPushButtonStyle) : (c.style & ~kDefaultPushButtonStyle);
}

void ScriptedToolkit::EndDialog(std::int32_t result) {
  Log("end " + std::to_string(result));
  // The dialog stays open until the current action returns; RunModal then leaves its loop and
  // sends OnDestroy. A second call would replace the result.
  ended_ = true;
  result_ = result;
}

void ScriptedToolkit::MoveControl(std::int32_t id, const Rect& rect) {
  ScriptedControl& c = At(id);
  c.rect = rect;
  ++c.moves;
  // Logged as left, top, width, height, although the rectangle is stored as edges.
  Log("move " + std::to_string(id) + " " + std::to_string(rect.left) + "," +
      std::to_string(rect.top) + "," + std::to_string(rect.Width()) + "," +
      std::to_string(rect.Height()));
  // Moving the frame can change its size, so the surface is rebuilt and its pixels start again at
  // zero.
  if (id == kIdImageFrame) {
    SizeFrame();
  }
}

void ScriptedToolkit::ResizeDialog(std::int32_t width, std::int32_t height) {
  Log("resize " + std::to_string(width) + "," + std::to_string(height));
  dialog_width_ = width;
  dialog_height_ = height;
}

Rect ScriptedToolkit::ControlWindowRect(std::int32_t id) {
  // Stored rectangles are relative to the client area. Both corners get the same offset, so the
  // size does not change.
  const Rect r = At(id).rect;
  return Rect{r.left + kClientLeft, r.top + kClientTop, r.right + kClientLeft,
              r.bottom + kClientTop};
}

void ScriptedToolkit::SetText(std::int32_t id, const char* text) {
  ScriptedControl& c = At(id);
  c.text = text;
  // Keeps each text written in this run, repeats included. The template's own text is not in the
  // list, so a control that was never written has an empty history.
  c.texts.emplace_back(text);
  Log("text " + std::to_string(id) + " " + text);
}

void ScriptedToolkit::EnableControl(std::int32_t id, bool enable) {
  At(id).enabled = enable;
  Log("enable " + std::to_string(id) + " " + Flag(enable));
}

void ScriptedToolkit::ShowControl(std::int32_t id) {
  At(id).visible = true;
  Log("show " + std::to_string(id));
}

void ScriptedToolkit::SetFocus(std::int32_t id) {
  // Called for its check alone: an unknown id throws before the focus changes.
  At(id);
  focus_ = id;
  Log("focus " + std::to_string(id));
}

std::uint32_t ScriptedToolkit::ControlStyle(std::int32_t id) {
  return At(id).style;
}

void ScriptedToolkit::SetSliderRange(std::int32_t id, std::int32_t low, std::int32_t high,
                                     bool redraw) {
  ScriptedControl& c = At(id);
  c.sliderLow = low;
  c.sliderHigh = high;
  // Narrowing the range pulls the position along: 100 becomes 1 when the range changes to 0 to 1.
  c.sliderPosition = std::clamp(c.sliderPosition, low, high);
  Log("range " + std::to_string(id) + " " + std::to_string(low) + "," + std::to_string(high) + " " +
      Flag(redraw));
}

void ScriptedToolkit::SetSliderTick(std::int32_t id, std::int32_t position) {
  At(id).ticks.push_back(position);
  Log("tick " + std::to_string(id) + " " + std::to_string(position));
}

void ScriptedToolkit::SetSliderTickFrequency(std::int32_t id, std::int32_t frequency) {
  At(id).tickFrequency = frequency;
  Log("tickfreq " + std::to_string(id) + " " + std::to_string(frequency));
}

void ScriptedToolkit::SetSliderPageSize(std::int32_t id, std::int32_t size) {
  At(id).pageSize = size;
  Log("page " + std::to_string(id) + " " + std::to_string(size));
}

void ScriptedToolkit::SetSliderPosition(std::int32_t id, std::int32_t position, bool redraw) {
  ScriptedControl& c = At(id);
  c.sliderPosition = std::clamp(position, c.sliderLow, c.sliderHigh);
  // Logs the position asked for, not the clamped one, so a request outside the range stays
  // visible.
  Log("pos " + std::to_string(id) + " " + std::to_string(position) + " " + Flag(redraw));
}

std::int32_t ScriptedToolkit::SliderPosition(std::int32_t id) {
  return At(id).sliderPosition;
}

void ScriptedToolkit::SetProgressRange(std::int32_t id, std::int32_t low, std::int32_t high) {
  ScriptedControl& c = At(id);
  // The shown position is not adjusted here; the new limits take effect at the next
  // SetProgressPosition.
  c.progressLow = low;
  c.progressHigh = high;
  Log("progress-range " + std::to_string(id) + " " + std::to_string(low) + "," +
      std::to_string(high));
}

void ScriptedToolkit::SetProgressPosition(std::int32_t id, std::int32_t position) {
  ScriptedControl& c = At(id);
  // Requests are kept unclamped beside the shown value: with a range ending at 215, a request of
  // 230 is recorded as 230 and shown as 215.
  c.progressRequests.push_back(position);
  c.progressShown = std::clamp(position, c.progressLow, c.progressHigh);
  Log("progress " + std::to_string(id) + " " + std::to_string(position));
}

std::int32_t ScriptedToolkit::ShowMessageBox(const char* text, const char* caption,
                                             std::uint32_t flags) {
  // The status text is copied at this moment, so a test can check what it said while the box was
  // up, even if it changes later.
  boxes_.push_back(MessageBoxCall{text, caption, flags, Text(kIdStatus)});
  Log(std::string("box ") + text);
  // With no answer queued the box returns No instead of blocking, and the flag lets a test notice
  // it.
  if (answers_.empty()) {
    unanswered_box_ = true;
    return kAnswerNo;
  }
  const std::int32_t answer = answers_.front();
  answers_.pop_front();
  return answer;
}

void ScriptedToolkit::PumpMessages() {
  // Counted before the hook runs, so the hook sees 1 on the first pump. It runs within the
  // dialog's own call and can inspect or press controls while that work is under way.
  ++pumps_;
  Log("pump");
  if (pump_hook_) {
    pump_hook_(*this, pumps_);
  }
}

SensorWindow ScriptedToolkit::ControlWindow(std::int32_t id) {
  // Checks the id even for controls that have no window, so a wrong number throws instead of
  // looking like a plain nullptr.
  At(id);
  return id == kIdImageFrame ? &frame_window_ : nullptr;
}

}  // namespace fpsensor::testing
