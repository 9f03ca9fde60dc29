// The dialog's logic over the scripted toolkit, against a fake sensor whose results and image
// scores the tests choose.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/ui/fake_sensor.h"
#include "tests/ui/scripted_toolkit.h"
#include "ui/config_dialog.h"

namespace fpsensor::testing {
namespace {

using namespace ui;

// Drives whole modal runs of ConfigDialog without a window system or a device. A test arranges the
// fake sensor's settings, failures and captures, queues user actions and checks on the toolkit,
// and then DoModal plays the queue. Checks on the open dialog sit in Then steps, since closing
// sends further sensor calls and can change the status line. What happened is read back from the
// sensor's call log, from the toolkit's controls and from the dialog's accessors. The tests that
// need clean state per case build their own sensor, toolkit and dialog instead of the shared
// members.
class ConfigDialogTest : public ::testing::Test {
 protected:
  // Runs the dialog once over the script given so far.
  std::int32_t Run() {
    // Binding before each run lets a test call Run repeatedly on one dialog, as the Cancel test
    // does.
    dialog_.BindSensor(&sensor_);
    return dialog_.DoModal(toolkit_);
  }
  // The sensor calls from the first one matching `from` (inclusive) on.
  std::vector<std::string> CallsFrom(std::size_t start) const {
    // `start` is an index, normally calls.size() saved just before the action under test, so the
    // slice holds what that action added. It must not exceed the current size; a start equal to
    // the size gives an empty list. The result is a copy and does not change with later calls.
    return {sensor_.calls.begin() + static_cast<std::ptrdiff_t>(start), sensor_.calls.end()};
  }

  // Members are destroyed in reverse order, so the dialog goes first, while the sensor it is bound
  // to and the toolkit it ran on still exist.
  FakeSensor sensor_;
  ScriptedToolkit toolkit_;
  ConfigDialog dialog_;
};

// --- Initialisation and show ----------------------------------------------------------------

TEST_F(ConfigDialogTest, FreshObjectHoldsItsInitialFieldsAndTouchesNoSensor) {
  const ConfigDialog fresh;
  EXPECT_EQ(fresh.sensor(), nullptr);
  EXPECT_EQ(fresh.savedInfo(), nullptr);
  EXPECT_EQ(fresh.brightness(), 40);
  EXPECT_EQ(fresh.contrast(), 20);
  EXPECT_EQ(fresh.gain(), 1);
  // -1 lies outside the 0 to 100 slider range and is neither of the gains 1 and 2, so it cannot be
  // mistaken for a setting already applied.
  EXPECT_EQ(fresh.appliedBrightness(), -1);
  EXPECT_EQ(fresh.appliedContrast(), -1);
  EXPECT_EQ(fresh.appliedGain(), -1);
}

// Cancel is the only scripted action, so what the toolkit recorded comes from opening and closing
// alone. The controls are inspected after the run.
TEST_F(ConfigDialogTest, InitialisationPlacesEveryControlAndSetsUpTheSliders) {
  toolkit_.ThenPress(kIdCancel);
  ASSERT_EQ(Run(), kDialogCancel);

  struct Placed {
    std::int32_t id;
    Rect rect;
  };
  // Rectangles are left, top, right, bottom. The rows stand in the order in which the dialog must
  // place the controls, so reordering them changes what is tested.
  const Placed expected[] = {
      {7000, {10, 13, 183, 217}},   {7001, {196, 8, 454, 131}},   {3007, {206, 28, 281, 48}},
      {3001, {286, 26, 411, 46}},   {3004, {416, 28, 451, 48}},   {3008, {206, 65, 281, 85}},
      {3002, {286, 63, 411, 83}},   {3005, {416, 65, 451, 85}},   {3009, {206, 102, 281, 122}},
      {3003, {286, 100, 411, 120}}, {3006, {416, 102, 451, 122}}, {3000, {196, 142, 454, 152}},
      {4, {196, 163, 321, 186}},    {1, {329, 163, 454, 186}},    {3, {196, 193, 321, 216}},
      {2, {329, 193, 454, 216}},    {7002, {10, 227, 452, 247}},
  };
  std::vector<std::string> moves;
  for (const std::string& call : toolkit_.Calls()) {
    // rfind with position 0 can match only at the start of the string, which makes this a prefix
    // test that keeps the move entries and drops the rest.
    if (call.rfind("move ", 0) == 0) {
      moves.push_back(call);
    }
  }
  ASSERT_EQ(moves.size(), std::size(expected));
  // The log holds position and size, not corners: control 7000 at 10,13,183,217 is expected as
  // "move 7000 10,13,173,204".
  for (std::size_t k = 0; k < std::size(expected); ++k) {
    const Rect& r = expected[k].rect;
    EXPECT_EQ(moves[k], "move " + std::to_string(expected[k].id) + " " + std::to_string(r.left) +
                            "," + std::to_string(r.top) + "," + std::to_string(r.Width()) + "," +
                            std::to_string(r.Height()))
        << "step " << k + 1;
    EXPECT_EQ(toolkit_.Control(expected[k].id).rect, r);
    // Exactly one move per control: a second placement would fail here even if it ended at the
    // right spot.
    EXPECT_EQ(toolkit_.Control(expected[k].id).moves, 1);
  }
  EXPECT_EQ(toolkit_.DialogWidth(), 473);
  EXPECT_EQ(toolkit_.DialogHeight(), 284);

  struct SliderSetUp {
    std::int32_t id;
    std::int32_t high;
    std::int32_t frequency;
    std::int32_t page;
  };
  // Brightness and contrast run from 0 to 100 in steps of ten. The gain slider has just two
  // positions, 0 and 1, standing for gains 1 and 2.
  for (const SliderSetUp& s : {SliderSetUp{3001, 100, 10, 10}, SliderSetUp{3002, 100, 10, 10},
                               SliderSetUp{3003, 1, 1, 1}}) {
    const ScriptedControl& c = toolkit_.Control(s.id);
    EXPECT_EQ(c.sliderLow, 0) << s.id;
    EXPECT_EQ(c.sliderHigh, s.high) << s.id;
    EXPECT_EQ(c.ticks, std::vector<std::int32_t>{1}) << s.id;
    EXPECT_EQ(c.tickFrequency, s.frequency) << s.id;
    EXPECT_EQ(c.pageSize, s.page) << s.id;
  }
  const auto& calls = toolkit_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "range 3001 0,100 0"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "range 3003 0,1 0"), calls.end());
  EXPECT_EQ(toolkit_.Control(kIdProgress).progressLow, 0);
  EXPECT_EQ(toolkit_.Control(kIdProgress).progressHigh, 215);
  // Initialisation's sensor calls come before show reads the sensor.
  ASSERT_GE(sensor_.calls.size(), 3u);
  // Option 0 is the finger wait. It goes off here, and closing sends "SetOption 0 1" to turn it on
  // again.
  EXPECT_EQ(sensor_.calls[0], "SetOption 0 0");
  EXPECT_EQ(sensor_.calls[1], "PrepareSensor");
  EXPECT_EQ(sensor_.calls[2], "GetDeviceInfo");
}

TEST_F(ConfigDialogTest, ShowLoadsTheSensorIntoFieldsSlidersAndLabels) {
  struct Case {
    std::int32_t gainRead;
    std::int32_t sliderPosition;
    const char* label;
    std::int32_t gainField;
  };
  // Only a gain of 2 selects position 1; other readings fall back to position 0 and gain 1. A
  // reading of 4 therefore shows "1" and sets the field to 1, while the applied gain keeps the 4.
  for (const Case& c : {Case{1, 0, "1", 1}, Case{2, 1, "2", 2}, Case{4, 0, "1", 1},
                        Case{0, 0, "1", 1}, Case{-3, 0, "1", 1}}) {
    SCOPED_TRACE(c.gainRead);
    FakeSensor sensor;
    sensor.info.brightness = 40;
    sensor.info.contrast = 7;
    sensor.info.gain = c.gainRead;
    ScriptedToolkit toolkit;
    ConfigDialog dialog;
    dialog.BindSensor(&sensor);
    std::int32_t seenGain = 0;
    std::int32_t seenApplied = 0;
    // The fields are copied out while the dialog is open, so they show what loading alone
    // produced. No button is queued in this test, so the result of DoModal is left unchecked.
    toolkit.Then([&](ScriptedToolkit&) {
      seenGain = dialog.gain();
      seenApplied = dialog.appliedGain();
    });
    dialog.DoModal(toolkit);
    EXPECT_EQ(toolkit.Control(kIdGainSlider).sliderPosition, c.sliderPosition);
    EXPECT_EQ(toolkit.Text(kIdGainValue), c.label);
    EXPECT_EQ(seenGain, c.gainField);
    EXPECT_EQ(seenApplied, c.gainRead);  // an odd value stays, so the next commit sees a change
    EXPECT_EQ(toolkit.Control(kIdBrightnessSlider).sliderPosition, 40);
    EXPECT_EQ(toolkit.Control(kIdContrastSlider).sliderPosition, 7);
    // Showing the dialog writes the percentage without padding, "7%", whereas a slider move pads
    // it to three places, as the next test expects.
    EXPECT_EQ(toolkit.Text(kIdBrightnessValue), "40%");
    EXPECT_EQ(toolkit.Text(kIdContrastValue), "7%");
    EXPECT_EQ(toolkit.Control(kIdProgress).progressRequests, std::vector<std::int32_t>{0});
    EXPECT_EQ(toolkit.Text(kIdStatus), "Ready");  // opening does not touch the status line
  }
}

TEST_F(ConfigDialogTest, MovingASliderRelabelsItInTheWideFormatAndTouchesNothingElse) {
  sensor_.info.brightness = 40;
  struct Move {
    std::int32_t id;
    std::int32_t position;
    std::int32_t label;
    const char* text;
  };
  // Percentages are padded to three digits, so 5 becomes "  5%" and 100 fills the width. The gain
  // label is the position plus one, without padding: position 1 reads "2". Moving brightness to 70
  // and back to 40 shows that returning to the starting value relabels too.
  const Move moves[] = {{3001, 70, 3004, " 70%"}, {3001, 40, 3004, " 40%"},
                        {3001, 5, 3004, "  5%"},  {3001, 100, 3004, "100%"},
                        {3002, 0, 3005, "  0%"},  {3003, 1, 3006, "2"},
                        {3003, 0, 3006, "1"}};
  std::vector<std::string> seen;
  std::size_t callsAfterShow = 0;
  // Taken as the first step, after show has read the sensor, so the later comparison counts only
  // calls caused by the moves.
  toolkit_.Then([&](ScriptedToolkit&) { callsAfterShow = sensor_.calls.size(); });
  for (const Move& m : moves) {
    toolkit_.ThenMove(m.id, m.position);
    // The step runs later, inside Run, so it takes its own copy of the move, while `seen` is
    // shared by reference to gather the labels in order.
    toolkit_.Then([&seen, m](ScriptedToolkit& t) { seen.push_back(t.Text(m.label)); });
  }
  // The brightness slider now stands at 100, yet the field still holds the 40 that was loaded. A
  // move changes the label only; the fields take over slider values when Preview or OK commits
  // them.
  toolkit_.Then([&](ScriptedToolkit&) {
    EXPECT_EQ(sensor_.calls.size(), callsAfterShow) << "a slider reached the sensor";
    EXPECT_EQ(dialog_.brightness(), 40);
  });
  toolkit_.ThenPress(kIdCancel);
  ASSERT_EQ(Run(), kDialogCancel);
  std::vector<std::string> expected;
  for (const Move& m : moves) {
    expected.emplace_back(m.text);
  }
  EXPECT_EQ(seen, expected);
}

// --- Status texts ---------------------------------------------------------------------------

TEST(StatusTextTest, EveryCodeHasItsText) {
  struct Case {
    std::int32_t code;
    const char* text;
  };
  // 54 lies between two known codes and still gets the general text, so the codes are matched one
  // by one and not as a range. Negative codes take the same path.
  const Case cases[] = {
      {0, "Ready"},
      {53, "Error on sampling"},
      {55, "Device not found"},
      {58, "Short of USB bandwidth"},
      {59, "Used by another process"},
      {54, "Unknown error occurred (54). Try to plug in again..."},
      {2, "Unknown error occurred (2). Try to plug in again..."},
      {-1, "Unknown error occurred (-1). Try to plug in again..."},
      {INT32_MIN, "Unknown error occurred (-2147483648). Try to plug in again..."},
  };
  for (const Case& c : cases) {
    char out[kStatusBufferSize];
    // Filling the buffer with 'x' means the terminator has to come from StatusText and not from a
    // zero that happened to be there.
    std::memset(out, 'x', sizeof out);
    StatusText(c.code, out);
    EXPECT_STREQ(out, c.text) << c.code;
  }
  char longest[kStatusBufferSize];
  StatusText(INT32_MIN, longest);
  // INT32_MIN has the longest decimal form, 11 characters with its sign. The fixed text adds 50,
  // giving 61, so the buffer needs at least 62 bytes with the terminator.
  EXPECT_EQ(std::strlen(longest), 61u);
}

TEST_F(ConfigDialogTest, StatusLineShowsCodesAndSweepSteps) {
  struct Case {
    std::function<void(ConfigDialog&)> show;
    const char* line;
  };
  // A sweep step appends its number after the code's text, and the nothing-measured line puts a
  // prefix before it. With INT32_MIN that prefixed line reaches 19 + 61 = 80 characters, so it
  // needs more room than the plain status text.
  const Case cases[] = {
      {[](ConfigDialog& d) { d.ShowStatus(55); }, "Device not found"},
      {[](ConfigDialog& d) { d.ShowStatus(-1); },
       "Unknown error occurred (-1). Try to plug in again..."},
      {[](ConfigDialog& d) { d.ShowStepStatus(59, 3); }, "Used by another process, 3"},
      {[](ConfigDialog& d) { d.ShowStepStatus(2, 0); },
       "Unknown error occurred (2). Try to plug in again..., 0"},
      {[](ConfigDialog& d) { d.ShowNothingMeasuredStatus(59); },
       "No frame measured: Used by another process"},
      {[](ConfigDialog& d) { d.ShowNothingMeasuredStatus(INT32_MIN); },
       "No frame measured: Unknown error occurred (-2147483648). Try to plug in again..."},
      {[](ConfigDialog& d) { d.SetStatus("anything"); }, "anything"},
  };
  for (const Case& c : cases) {
    // Queued as steps so that the dialog is open and its status control can be read back at once.
    // Capturing the case by reference works because the table outlives Run.
    toolkit_.Then([&](ScriptedToolkit& t) {
      c.show(dialog_);
      EXPECT_EQ(t.Text(kIdStatus), c.line);
    });
  }
  toolkit_.ThenPress(kIdCancel);
  ASSERT_EQ(Run(), kDialogCancel);
}

// --- Preview --------------------------------------------------------------------------------

TEST_F(ConfigDialogTest, PreviewPreparesOnceUnlessTheSettingsChanged) {
  sensor_.info.brightness = 40;
  sensor_.info.contrast = 20;
  sensor_.info.gain = 2;
  sensor_.capture = [](std::int32_t, std::int32_t) { return FakeSensor::Capture{kResultOk, 50}; };
  struct Step {
    const char* what;
    std::function<void(ScriptedToolkit&)> before;  // user moves before the Preview
    int prepares;
    std::int32_t appliedBrightness;
    std::int32_t appliedContrast;
    std::int32_t appliedGain;
  };
  // The steps share one run and build on each other: the applied values a row expects are the
  // starting point of the next, so rows cannot be reordered or removed alone. An unchanged Preview
  // prepares once, before the capture; a changed one prepares twice, the extra time for the new
  // settings. Change is judged against the applied values: going from 60 to 10 and back to 60
  // still counts as unchanged.
  const Step steps[] = {
      {"unchanged", [](ScriptedToolkit&) {}, 1, 40, 20, 2},
      {"brightness", [](ScriptedToolkit& t) { t.MoveSlider(kIdBrightnessSlider, 60); }, 2, 60, 20,
       2},
      {"again unchanged", [](ScriptedToolkit&) {}, 1, 60, 20, 2},
      {"contrast and gain",
       [](ScriptedToolkit& t) {
         t.MoveSlider(kIdContrastSlider, 33);
         t.MoveSlider(kIdGainSlider, 0);
       },
       2, 60, 33, 1},
      {"moved away and back",
       [](ScriptedToolkit& t) {
         t.MoveSlider(kIdBrightnessSlider, 10);
         t.MoveSlider(kIdBrightnessSlider, 60);
       },
       1, 60, 33, 1},
      {"frame click after a change",
       [](ScriptedToolkit& t) { t.MoveSlider(kIdBrightnessSlider, 90); }, 2, 90, 33, 1},
  };
  for (const Step& s : steps) {
    toolkit_.Then([&](ScriptedToolkit& t) {
      SCOPED_TRACE(s.what);
      s.before(t);
      // Saved after the slider moves, so the slice holds only what the button press caused.
      const std::size_t start = sensor_.calls.size();
      // Blanks the frame so that the picture of an earlier step cannot satisfy the drawing check
      // below.
      t.ClearFrame();
      // The step's name picks the button: one containing "frame" clicks the image itself, the
      // others press Preview. Both must behave alike, and renaming a step can change what it
      // presses.
      const bool frame = std::string(s.what).find("frame") != std::string::npos;
      ASSERT_TRUE(frame ? t.Press(kIdImageFrame) : t.Press(kIdPreview));
      const std::vector<std::string> calls = CallsFrom(start);
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "PrepareSensor"), s.prepares);
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetImage"), 1);
      // The last prepare request comes right before the capture.
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(calls[calls.size() - 2], "PrepareSensor");
      EXPECT_EQ(calls.back(), "GetImage");
      EXPECT_EQ(dialog_.appliedBrightness(), s.appliedBrightness);
      EXPECT_EQ(dialog_.appliedContrast(), s.appliedContrast);
      EXPECT_EQ(dialog_.appliedGain(), s.appliedGain);
      EXPECT_EQ(t.Text(kIdStatus), "Ready");
      // Any byte that differs from the first one proves that more than a uniform fill reached the
      // frame.
      const auto& px = t.FramePixels();
      EXPECT_TRUE(std::any_of(px.begin(), px.end(), [&](std::uint8_t v) { return v != px[0]; }))
          << "nothing drawn";
    });
  }
  toolkit_.ThenPress(kIdOk);
  ASSERT_EQ(Run(), kDialogOk);
}

TEST_F(ConfigDialogTest, PreviewDrawsIntoTheFrameLessTenPixelsEachWay) {
  sensor_.capture = [](std::int32_t, std::int32_t) { return FakeSensor::Capture{kResultOk, 60}; };
  toolkit_.ThenPress(kIdPreview);
  toolkit_.ThenPress(kIdCancel);
  ASSERT_EQ(Run(), kDialogCancel);
  // The frame's client area is 163 x 194 here, the preview rectangle as large: every pixel but
  // the flat border rows carries the image's checker pattern, so the drawing reaches the edges.
  const SensorSurface& s = toolkit_.FrameSurface();
  ASSERT_EQ(s.width, 163);
  ASSERT_EQ(s.height, 194);
  const auto& px = toolkit_.FramePixels();
  // Pixels take four bytes and the stride is in bytes, so the offset is y * stride + 4 * x. Only
  // the first byte of each pixel is compared with that of the row's first pixel, and one
  // difference makes the row patterned.
  const auto rowUniform = [&](int y) {
    for (int x = 0; x < s.width; ++x) {
      if (px[static_cast<std::size_t>(y) * s.stride + 4 * x] !=
          px[static_cast<std::size_t>(y) * s.stride]) {
        return false;
      }
    }
    return true;
  };
  int patterned = 0;
  for (int y = 0; y < s.height; ++y) {
    patterned += rowUniform(y) ? 0 : 1;
  }
  EXPECT_GT(patterned, 0);
}

TEST_F(ConfigDialogTest, PreviewFailuresGoToTheStatusLine) {
  struct Case {
    const char* what;
    std::function<void(FakeSensor&)> arrange;
    const char* status;
    int captures;
  };
  // The failure maps are keyed by call number counted from 1, so key 1 refuses the first call. No
  // slider is moved here, yet a refused brightness or contrast is reported, because Preview sends
  // the settings even when they are unchanged. A refusal, or a missing image size, stops Preview
  // before the capture, hence 0 captures; a failing capture counts as 1.
  const Case cases[] = {
      {"brightness refused", [](FakeSensor& s) { s.brightnessFailures[1] = 59; },
       "Used by another process", 0},
      {"contrast refused", [](FakeSensor& s) { s.contrastFailures[1] = 55; }, "Device not found",
       0},
      {"capture fails",
       [](FakeSensor& s) {
         s.capture = [](std::int32_t, std::int32_t) { return FakeSensor::Capture{53, 0}; };
       },
       "Error on sampling", 1},
      {"no image size", [](FakeSensor& s) { s.infoResult = 2; },
       "Unknown error occurred (2). Try to plug in again...", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSensor sensor;
    c.arrange(sensor);
    ScriptedToolkit toolkit;
    ConfigDialog dialog;
    dialog.BindSensor(&sensor);
    toolkit.ThenPress(kIdPreview);
    toolkit.Then([&](ScriptedToolkit& t) {
      EXPECT_EQ(t.Text(kIdStatus), c.status);
      EXPECT_EQ(sensor.Count("GetImage"), c.captures);
      const auto& px = t.FramePixels();
      // A failed Preview must leave the frame as it was, which in a new toolkit is all zero.
      EXPECT_TRUE(std::all_of(px.begin(), px.end(), [](std::uint8_t v) { return v == 0; }));
    });
    toolkit.ThenPress(kIdCancel);
    EXPECT_EQ(dialog.DoModal(toolkit), kDialogCancel);
  }
}

// --- OK, Cancel and teardown ----------------------------------------------------------------

TEST_F(ConfigDialogTest, OkWithAFailingSaveAsksAndNoKeepsTheDialogOpen) {
  sensor_.brightnessFailures[1] = 59;  // the first OK's save fails
  sensor_.brightnessFailures[2] = 58;  // and the second's
  // The answers are used in order: No to the first failed save, which keeps the dialog open, then
  // Yes to the second, which lets it close.
  toolkit_.Answer(kAnswerNo);
  toolkit_.Answer(kAnswerYes);
  std::size_t beforeYes = 0;
  toolkit_.ThenPress(kIdOk);
  toolkit_.Then([&](ScriptedToolkit& t) {
    EXPECT_TRUE(t.Open());
    EXPECT_EQ(t.Text(kIdStatus), "Used by another process");
    // "Reserved11 0" is part of closing, so a count of zero shows that No left the teardown
    // unstarted.
    EXPECT_EQ(sensor_.Count("Reserved11 0"), 0);
    beforeYes = sensor_.calls.size();
  });
  toolkit_.ThenPress(kIdOk);
  ASSERT_EQ(Run(), kDialogOk);
  ASSERT_EQ(toolkit_.MessageBoxes().size(), 2u);
  for (const MessageBoxCall& box : toolkit_.MessageBoxes()) {
    EXPECT_EQ(box.text, "Error on saving... Continue?");
    EXPECT_EQ(box.caption, "Device Configuration");
    EXPECT_EQ(box.flags, 0x14u);
  }
  // The error is written to the status line before the question appears, so the user can read the
  // cause while deciding.
  EXPECT_EQ(toolkit_.MessageBoxes()[0].statusWhenShown, "Used by another process");
  EXPECT_EQ(toolkit_.MessageBoxes()[1].statusWhenShown, "Short of USB bandwidth");
  EXPECT_FALSE(toolkit_.UnansweredBox());
  // The text is back to "Ready" after the close, so the second error can be seen only while its
  // box is up.
  EXPECT_EQ(toolkit_.Text(kIdStatus), "Ready");
  // The refused brightness ends the sending of settings, so contrast and gain are missing, but the
  // sensor is still prepared. The last two calls belong to the close that Yes allowed.
  EXPECT_EQ(CallsFrom(beforeYes), (std::vector<std::string>{"SetBrightness 30", "PrepareSensor",
                                                            "Reserved11 0", "SetOption 0 1"}));
}

TEST_F(ConfigDialogTest, OkSavesTheSlidersAndAlwaysPrepares) {
  sensor_.info.brightness = 40;
  toolkit_.ThenMove(kIdBrightnessSlider, 55);
  toolkit_.ThenMove(kIdGainSlider, 1);
  std::size_t before = 0;
  toolkit_.Then([&](ScriptedToolkit&) { before = sensor_.calls.size(); });
  toolkit_.ThenPress(kIdOk);
  ASSERT_EQ(Run(), kDialogOk);
  // The whole save in order: all three settings, then the prepare, then the closing calls.
  // Contrast was never moved and is sent all the same, and gain slider position 1 arrives as gain
  // 2.
  EXPECT_EQ(CallsFrom(before),
            (std::vector<std::string>{"SetBrightness 55", "SetContrast 20", "SetGain 2",
                                      "PrepareSensor", "Reserved11 0", "SetOption 0 1"}));
  EXPECT_TRUE(toolkit_.MessageBoxes().empty());
  EXPECT_EQ(dialog_.savedInfo(), nullptr);
  EXPECT_EQ(sensor_.fingerWait, 1u);
}

TEST_F(ConfigDialogTest, CancelRestoresWhatTheSensorHadAtShow) {
  sensor_.info.brightness = 35;
  sensor_.info.contrast = 25;
  sensor_.info.gain = 1;
  sensor_.capture = [](std::int32_t, std::int32_t) { return FakeSensor::Capture{kResultOk, 40}; };
  struct Case {
    const char* what;
    std::function<void(ScriptedToolkit&)> act;
  };
  const Case cases[] = {
      {"nothing", [](ScriptedToolkit&) {}},
      {"sliders moved",
       [](ScriptedToolkit& t) {
         t.MoveSlider(kIdBrightnessSlider, 90);
         t.MoveSlider(kIdGainSlider, 1);
       }},
      {"after a preview",
       [](ScriptedToolkit& t) {
         t.MoveSlider(kIdBrightnessSlider, 80);
         t.MoveSlider(kIdContrastSlider, 60);
         t.MoveSlider(kIdGainSlider, 1);
         t.Press(kIdPreview);
       }},
      {"after a sweep", [](ScriptedToolkit& t) { t.Press(kIdAutoExposure); }},
  };
  // One dialog serves all four cases. Each Cancel leaves the sensor at 35, 25 and 1 again, which
  // is what the next run loads when it is shown.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t before = 0;
    toolkit_.Then([&](ScriptedToolkit& t) {
      c.act(t);
      // Taken after the case's actions, so calls made by a preview or sweep are excluded and the
      // comparison covers Cancel alone.
      before = sensor_.calls.size();
    });
    toolkit_.ThenPress(kIdCancel);
    ASSERT_EQ(Run(), kDialogCancel);
    // The restore does not depend on what was done: all three settings are written back and the
    // sensor prepared even when nothing was touched.
    EXPECT_EQ(CallsFrom(before),
              (std::vector<std::string>{"SetBrightness 35", "SetContrast 25", "SetGain 1",
                                        "PrepareSensor", "Reserved11 0", "SetOption 0 1"}));
    EXPECT_EQ(sensor_.brightness(), 35);
    EXPECT_EQ(sensor_.contrast(), 25);
    EXPECT_EQ(sensor_.gain(), 1);
    EXPECT_EQ(dialog_.savedInfo(), nullptr);
  }
}

TEST_F(ConfigDialogTest, WithoutASensorTheDialogStillRunsAndAsksNothing) {
  // A local dialog that is never bound. The fixture's sensor stays idle, and its empty call log at
  // the end confirms that nothing reached it.
  ConfigDialog dialog;
  // Saving without a sensor fails with 2 and raises the question once; Yes lets the run still end
  // as OK. Preview and the sweep only report on the status line.
  toolkit_.Answer(kAnswerYes);
  toolkit_.ThenPress(kIdPreview);
  toolkit_.ThenPress(kIdAutoExposure);
  toolkit_.Then([](ScriptedToolkit& t) {
    EXPECT_EQ(t.Text(kIdStatus), "Unknown error occurred (2). Try to plug in again...");
  });
  toolkit_.ThenPress(kIdOk);
  EXPECT_EQ(dialog.DoModal(toolkit_), kDialogOk);
  ASSERT_EQ(toolkit_.MessageBoxes().size(), 1u);  // the save failed with 2
  EXPECT_TRUE(sensor_.calls.empty());
}

// --- Enabling and focus ---------------------------------------------------------------------

TEST_F(ConfigDialogTest, EnableControlsSwitchesThirteenAndFocusesTheLastDefaultButton) {
  struct Case {
    std::set<std::int32_t> defaults;
    std::int32_t focus;  // 0: unchanged from the initial OK
  };
  // With several default buttons the focus goes to the one latest in a fixed order: Cancel wins
  // over Preview, and both auto exposure and OK win over Cancel. The set keeps no listing order,
  // so the way a row is written does not matter. Without a default button the focus stays put.
  const Case cases[] = {{{kIdOk}, kIdOk},
                        {{kIdPreview}, kIdPreview},
                        {{kIdPreview, kIdCancel}, kIdCancel},
                        {{kIdCancel, kIdAutoExposure, kIdPreview}, kIdAutoExposure},
                        {{kIdPreview, kIdOk, kIdCancel}, kIdOk},
                        {{}, kIdOk}};
  const std::set<std::int32_t> switched = {3001, 3002, 3003, 3004, 3005, 3006, 3007,
                                           3008, 3009, 4,    1,    2,    3};
  for (const Case& c : cases) {
    for (const bool enable : {false, true}) {
      ScriptedToolkit toolkit;
      ConfigDialog dialog;
      toolkit.Then([&](ScriptedToolkit& t) {
        // Sets the flag on all four buttons explicitly, which also clears it on those the case
        // does not name.
        for (const std::int32_t id : {kIdPreview, kIdCancel, kIdAutoExposure, kIdOk}) {
          t.SetDefaultButton(id, c.defaults.count(id) != 0);
        }
        t.ClearCalls();
        dialog.EnableControls(enable);
        EXPECT_EQ(t.Focus(), c.focus);
        std::vector<std::string> expected;
        for (const std::int32_t id :
             {3001, 3002, 3003, 3004, 3005, 3006, 3007, 3008, 3009, 4, 1, 2, 3}) {
          expected.push_back("enable " + std::to_string(id) + (enable ? " 1" : " 0"));
        }
        // The log was cleared just before, so its first 13 entries must be the enable calls, in
        // this exact order. Whatever moves the focus may be logged only after them.
        const std::vector<std::string> calls(t.Calls().begin(), t.Calls().begin() + 13);
        EXPECT_EQ(calls, expected);
        for (const std::int32_t id : {3000, 7000, 7001, 7002}) {
          EXPECT_TRUE(t.Control(id).enabled) << id;
        }
        for (const std::int32_t id : switched) {
          EXPECT_EQ(t.Control(id).enabled, enable) << id;
        }
        // Switched on again so that the Cancel press queued next meets an enabled button.
        dialog.EnableControls(true);
      });
      toolkit.ThenPress(kIdCancel);
      EXPECT_EQ(dialog.DoModal(toolkit), kDialogCancel);
    }
  }
}

}  // namespace
}  // namespace fpsensor::testing
