// The real dialog under a window system: Configure opens it from template 3001 over the
// simulated finger, and a second thread looks at it and acts as the user, as a person would
// from outside the dialog's thread.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/sensor/sensor_fixture.h"
#include "tests/ui/win32/window_pixels.h"

namespace fpsensor::testing {
namespace {

struct Expected {
  int id;
  const char* windowClass;  // compared without regard to case
  const char* text;
  RECT rect;  // x, y, width, height in the dialog's client pixels
};

constexpr Expected kControls[] = {
    {7002, "Static", "Ready", {10, 227, 442, 20}},
    {1, "Button", "&OK", {329, 163, 125, 23}},
    {2, "Button", "&Cancel", {329, 193, 125, 23}},
    {4, "Button", "&Preview", {196, 163, 125, 23}},
    {3, "Button", "&Auto Exposure", {196, 193, 125, 23}},
    {3001, "msctls_trackbar32", "Slider1", {286, 26, 125, 20}},
    {3002, "msctls_trackbar32", "Slider1", {286, 63, 125, 20}},
    {3003, "msctls_trackbar32", "Slider1", {286, 100, 125, 20}},
    {3004, "Static", nullptr, {416, 28, 35, 20}},
    {3005, "Static", nullptr, {416, 65, 35, 20}},
    {3006, "Static", nullptr, {416, 102, 35, 20}},
    {3007, "Static", "Brightness", {206, 28, 75, 20}},
    {3008, "Static", "Contrast", {206, 65, 75, 20}},
    {3009, "Static", "Gain", {206, 102, 75, 20}},
    {3000, "msctls_progress32", "Progress1", {196, 142, 258, 10}},
    {7001, "Button", "", {196, 8, 258, 123}},
    {7000, "Static", "", {10, 13, 173, 204}},
};

std::string Text(HWND window) {
  char text[256] = {};
  GetWindowTextA(window, text, sizeof text);
  return text;
}

bool SaveBitmap(const char* path, const std::vector<std::uint32_t>& pixels, int width, int height) {
  BITMAPFILEHEADER file = {};
  BITMAPINFOHEADER header = {};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = -height;
  header.biPlanes = 1;
  header.biBitCount = 32;
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof header;
  file.bfSize = static_cast<DWORD>(file.bfOffBits + pixels.size() * 4);
  FILE* out = std::fopen(path, "wb");
  if (out == nullptr) {
    return false;
  }
  std::fwrite(&file, sizeof file, 1, out);
  std::fwrite(&header, sizeof header, 1, out);
  std::fwrite(pixels.data(), 4, pixels.size(), out);
  return std::fclose(out) == 0;
}

// Has the dialog's thread paint what is waiting to be painted (with `everything`, the whole
// dialog, children and frame included, first) and waits until no part of it is left to paint, so
// that a capture shows the controls as they are now rather than as they last drew themselves.
// False when painting does not settle.
bool RepaintNow(HWND dialog, bool everything) {
  const UINT invalidate = everything ? RDW_INVALIDATE | RDW_ERASE | RDW_FRAME : 0;
  RedrawWindow(dialog, nullptr, nullptr, invalidate | RDW_ALLCHILDREN | RDW_UPDATENOW);
  for (int tries = 0; tries < 200; ++tries) {
    // Once this returns, the dialog's thread has handled everything sent to it before.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutA(dialog, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &ignored);
    bool pending = GetUpdateRect(dialog, nullptr, FALSE) != FALSE;
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr && !pending;
         child = GetWindow(child, GW_HWNDNEXT)) {
      pending = GetUpdateRect(child, nullptr, FALSE) != FALSE;
    }
    if (!pending) {
      return true;
    }
    Sleep(10);
  }
  return false;
}

// Whether a slider's thumb is drawn where the slider's position puts it: the pixels around that
// place on the channel stand out from the background more than those around the mirrored place
// on the other side, where only the channel is drawn. Unknown (true) when the two places overlap,
// the thumb being near the middle.
bool ThumbDrawnAtPosition(HWND slider, std::string* why) {
  int w = 0;
  int h = 0;
  const std::vector<std::uint32_t> pixels = WindowPixels(slider, false, w, h);
  RECT channel = {};
  RECT thumb = {};  // for its size only: where it is comes from the position
  SendMessageA(slider, TBM_GETCHANNELRECT, 0, reinterpret_cast<LPARAM>(&channel));
  SendMessageA(slider, TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&thumb));
  const auto position = static_cast<int>(SendMessageA(slider, TBM_GETPOS, 0, 0));
  const auto low = static_cast<int>(SendMessageA(slider, TBM_GETRANGEMIN, 0, 0));
  const auto high = static_cast<int>(SendMessageA(slider, TBM_GETRANGEMAX, 0, 0));
  const int half = (thumb.right - thumb.left) / 2;
  if (pixels.empty() || high <= low || half <= 0) {
    *why = "no slider to look at";
    return false;
  }
  const int centre =
      channel.left + (channel.right - channel.left) * (position - low) / (high - low);
  const int mirrored = w - centre;
  if (std::abs(centre - mirrored) < 2 * half) {
    return true;
  }
  const std::uint32_t background = pixels[0] & 0xFFFFFF;
  const auto standingOut = [&](int middle) {
    int n = 0;
    for (int y = thumb.top < 0 ? 0 : thumb.top; y < thumb.bottom && y < h; ++y) {
      for (int x = middle - half < 0 ? 0 : middle - half; x < middle + half && x < w; ++x) {
        n += (pixels[static_cast<std::size_t>(y) * w + x] & 0xFFFFFF) != background ? 1 : 0;
      }
    }
    return n;
  };
  const int here = standingOut(centre);
  const int there = standingOut(mirrored);
  *why = "position " + std::to_string(position) + ": " + std::to_string(here) +
         " pixels stand out there, " + std::to_string(there) + " opposite";
  return here > there;
}

class ConfigDialogWindowTest : public SensorTest {};

TEST_F(ConfigDialogWindowTest, ConfigureShowsTheRealDialogAndItWorks) {
  sim_.PlugFinger(0);
  SensorPtr sensor = MakeSensor();
  ASSERT_EQ(sensor->Open(0, 0), kResultOk);

  std::vector<std::string> failures;
  const auto check = [&failures](bool ok, const std::string& what) {
    if (!ok) {
      failures.push_back(what);
    }
  };
  std::thread user([&] {
    HWND dialog = nullptr;
    // The dialog appears once Configure has made it; give up after a generous limit.
    for (int tries = 0; tries < 2000 && dialog == nullptr; ++tries) {
      dialog = FindWindowA(nullptr, "Device Configuration");
      if (dialog == nullptr || !IsWindowVisible(dialog)) {
        dialog = nullptr;
        Sleep(10);
      }
    }
    if (dialog == nullptr) {
      failures.push_back("no dialog window appeared");
      return;
    }
    RECT outer = {};
    GetWindowRect(dialog, &outer);
    check(outer.right - outer.left == 473 && outer.bottom - outer.top == 284,
          "outer size " + std::to_string(outer.right - outer.left) + " x " +
              std::to_string(outer.bottom - outer.top));
    HWND previous = nullptr;
    for (const Expected& e : kControls) {
      const std::string name = "control " + std::to_string(e.id);
      HWND control = GetDlgItem(dialog, e.id);
      if (control == nullptr) {
        failures.push_back(name + " missing");
        continue;
      }
      check(GetDlgCtrlID(control) == e.id, name + " id");
      // Template order is the child order.
      check(GetWindow(control, GW_HWNDPREV) == previous, name + " out of order");
      previous = control;
      char cls[64] = {};
      GetClassNameA(control, cls, sizeof cls);
      check(lstrcmpiA(cls, e.windowClass) == 0, name + " class " + cls);
      if (e.text != nullptr) {
        check(Text(control) == e.text, name + " text '" + Text(control) + "'");
      }
      RECT r = {};
      GetWindowRect(control, &r);
      MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
      check(r.left == e.rect.left && r.top == e.rect.top && r.right - r.left == e.rect.right &&
                r.bottom - r.top == e.rect.bottom,
            name + " at " + std::to_string(r.left) + "," + std::to_string(r.top) + " " +
                std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top));
    }
    HWND brightness = GetDlgItem(dialog, 3001);
    check(SendMessageA(brightness, TBM_GETRANGEMAX, 0, 0) == 100, "brightness range");
    check(SendMessageA(GetDlgItem(dialog, 3003), TBM_GETRANGEMAX, 0, 0) == 1, "gain range");
    check(SendMessageA(GetDlgItem(dialog, 3000), PBM_GETRANGE, FALSE, 0) == 215, "progress range");
    check(Text(GetDlgItem(dialog, 3004)) == std::to_string(sensor->Brightness()) + "%",
          "brightness label at show " + Text(GetDlgItem(dialog, 3004)));

    // The user drags the brightness slider.
    SendMessageA(brightness, TBM_SETPOS, TRUE, 70);
    SendMessageA(dialog, WM_HSCROLL, MAKEWPARAM(TB_THUMBTRACK, 70),
                 reinterpret_cast<LPARAM>(brightness));
    check(Text(GetDlgItem(dialog, 3004)) == " 70%",
          "label after the move '" + Text(GetDlgItem(dialog, 3004)) + "'");
    // Back to a brightness where the simulated finger shows contrast, not a saturated frame.
    SendMessageA(brightness, TBM_SETPOS, TRUE, 40);
    SendMessageA(dialog, WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0),
                 reinterpret_cast<LPARAM>(brightness));
    check(Text(GetDlgItem(dialog, 3004)) == " 40%",
          "label after the second move '" + Text(GetDlgItem(dialog, 3004)) + "'");

    // The first paint of the frame is still pending (sent messages come before paints): have it
    // done now, or it would wipe the preview drawn below.
    RedrawWindow(dialog, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    // Preview, sent: it has run when the send returns.
    HWND frame = GetDlgItem(dialog, 7000);
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(4, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, 4)));
    check(Text(GetDlgItem(dialog, 7002)) == "Ready",
          "status after preview '" + Text(GetDlgItem(dialog, 7002)) + "'");
    int w = 0;
    int h = 0;
    std::vector<std::uint32_t> framePixels = WindowPixels(frame, false, w, h);
    const auto varied = [](const std::vector<std::uint32_t>& pixels) {
      for (const std::uint32_t p : pixels) {
        if (((p ^ pixels[0]) & 0xFFFFFF) != 0) {
          return true;
        }
      }
      return false;
    };
    check(varied(framePixels), "the preview frame is uniform");

    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(3, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, 3)));
    check(SendMessageA(GetDlgItem(dialog, 3000), PBM_GETPOS, 0, 0) == 0, "progress after sweep");
    check(varied(WindowPixels(frame, false, w, h)), "the frame is uniform after the sweep");
    check(IsWindowEnabled(GetDlgItem(dialog, 4)) != FALSE, "preview enabled after sweep");
    const std::string label = Text(GetDlgItem(dialog, 3004));
    check(label.size() == 4 && label.back() == '%', "brightness label after sweep " + label);

    // The sweep moved the sliders from the dialog's thread; their thumbs are drawn when that
    // thread gets to paint, which may be after this thread would have looked. A repaint empties
    // the image frame (the dialog keeps no preview), so the screenshot's preview is drawn anew
    // after it, and what that leaves to paint is painted before the capture.
    check(RepaintNow(dialog, true), "the dialog did not finish repainting");
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(4, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, 4)));
    check(RepaintNow(dialog, false), "the dialog did not finish painting after the preview");
    check(varied(WindowPixels(frame, false, w, h)), "the frame is uniform in the screenshot");
    for (const int id : {3001, 3002, 3003}) {
      std::string why;
      const bool drawn = ThumbDrawnAtPosition(GetDlgItem(dialog, id), &why);
      check(drawn, "slider " + std::to_string(id) + " thumb not drawn at its position: " + why);
    }
    std::vector<std::uint32_t> shot = WindowPixels(dialog, true, w, h);
    check(SaveBitmap("config_dialog.bmp", shot, w, h), "screenshot not written");

    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
  });
  const std::int32_t result = sensor->Configure(0);
  user.join();
  EXPECT_EQ(result, kResultOk);
  EXPECT_EQ(sensor->GetLastResult(), kResultOk);
  for (const std::string& f : failures) {
    ADD_FAILURE() << f;
  }
  EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace fpsensor::testing
