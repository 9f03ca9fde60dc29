// The Win32 dialog toolkit: template 3001 from this module's resources, comctl32's trackbars
// and progress bar, and a dialog procedure that hands the dialog's messages to the logic.
#include <windows.h>

#include <commctrl.h>

#include "ui/dialog_toolkit.h"

namespace fpsensor::ui {

namespace {

// The module this code lives in (the DLL, or a program linking it in), whose resources hold the
// template: never the host's.
HMODULE OwnModule() {
  // Looks up the module from the address of this very function, so the answer is right whether the
  // code sits in a DLL or in a program. The unchanged-refcount flag means the handle is borrowed
  // and must not be freed.
  HMODULE module = nullptr;
  GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(&OwnModule), &module);
  return module;
}

// One object serves all modal runs of the platform toolkit. events_ and dialog_ describe the
// innermost run, and every control method finds its window through dialog_, so those calls make
// sense only between OnInit and the end of OnDestroy.
class Win32Toolkit final : public DialogToolkit {
 public:
  std::int32_t RunModal(DialogEvents& events) override {
    // The trackbar and progress window classes must be registered before the template is
    // instantiated; a template that names an unknown class makes the dialog creation fail.
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_BAR_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    // An event handler may start another run on the same object. Keeping the outer run's pair here
    // and putting it back afterwards lets the outer dialog go on receiving events and addressing
    // its own controls.
    DialogEvents* const outer = events_;
    HWND const outerDialog = dialog_;
    events_ = &events;
    // The this pointer travels as the init parameter and comes back as the LPARAM of
    // WM_INITDIALOG, which is how the static Procedure finds the object.
    const INT_PTR result = DialogBoxParamA(OwnModule(), MAKEINTRESOURCEA(kDialogTemplate), nullptr,
                                           Procedure, reinterpret_cast<LPARAM>(this));
    events_ = outer;
    dialog_ = outerDialog;
    return static_cast<std::int32_t>(result);
  }
  // The system call only marks the dialog as ended; the window is destroyed after the procedure
  // returns, so OnDestroy still follows.
  void EndDialog(std::int32_t result) override { ::EndDialog(dialog_, result); }

  void MoveControl(std::int32_t id, const Rect& rect) override {
    MoveWindow(Item(id), rect.left, rect.top, rect.Width(), rect.Height(), TRUE);
  }
  void ResizeDialog(std::int32_t width, std::int32_t height) override {
    // The flags make the call ignore the zero position and the null insert-after window, so only
    // the size changes.
    SetWindowPos(dialog_, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
  }
  Rect ControlWindowRect(std::int32_t id) override {
    RECT r = {};
    GetWindowRect(Item(id), &r);
    return Rect{r.left, r.top, r.right, r.bottom};
  }
  void SetText(std::int32_t id, const char* text) override { SetWindowTextA(Item(id), text); }
  void EnableControl(std::int32_t id, bool enable) override {
    EnableWindow(Item(id), enable ? TRUE : FALSE);
  }
  void ShowControl(std::int32_t id) override { ShowWindow(Item(id), SW_SHOW); }
  void SetFocus(std::int32_t id) override { ::SetFocus(Item(id)); }
  std::uint32_t ControlStyle(std::int32_t id) override {
    return static_cast<std::uint32_t>(GetWindowLongA(Item(id), GWL_STYLE));
  }

  void SetSliderRange(std::int32_t id, std::int32_t low, std::int32_t high, bool redraw) override {
    // Both bounds are packed into one 32-bit parameter, low in the lower half and high in the
    // upper, so each has just 16 bits: 0 to 255 is sent as 0x00FF0000.
    SendMessageA(Item(id), TBM_SETRANGE, redraw ? TRUE : FALSE, MAKELPARAM(low, high));
  }
  void SetSliderTick(std::int32_t id, std::int32_t position) override {
    SendMessageA(Item(id), TBM_SETTIC, 0, position);
  }
  void SetSliderTickFrequency(std::int32_t id, std::int32_t frequency) override {
    SendMessageA(Item(id), TBM_SETTICFREQ, static_cast<WPARAM>(frequency), 0);
  }
  void SetSliderPageSize(std::int32_t id, std::int32_t size) override {
    SendMessageA(Item(id), TBM_SETPAGESIZE, 0, size);
  }
  void SetSliderPosition(std::int32_t id, std::int32_t position, bool redraw) override {
    SendMessageA(Item(id), TBM_SETPOS, redraw ? TRUE : FALSE, position);
  }
  std::int32_t SliderPosition(std::int32_t id) override {
    return static_cast<std::int32_t>(SendMessageA(Item(id), TBM_GETPOS, 0, 0));
  }
  void SetProgressRange(std::int32_t id, std::int32_t low, std::int32_t high) override {
    SendMessageA(Item(id), PBM_SETRANGE, 0, MAKELPARAM(low, high));
  }
  void SetProgressPosition(std::int32_t id, std::int32_t position) override {
    SendMessageA(Item(id), PBM_SETPOS, static_cast<WPARAM>(position), 0);
  }

  std::int32_t ShowMessageBox(const char* text, const char* caption, std::uint32_t flags) override {
    return MessageBoxA(dialog_, text, caption, flags);
  }
  void PumpMessages() override {
    MSG message;
    // The null window filter takes messages for every window of the thread. Dispatching can
    // re-enter Procedure, so a handler that pumps must expect other events before the call
    // returns.
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }
  SensorWindow ControlWindow(std::int32_t id) override { return Item(id); }

 private:
  HWND Item(std::int32_t id) const { return GetDlgItem(dialog_, id); }

  static INT_PTR CALLBACK Procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_INITDIALOG) {
      // Has to happen before the lookup below: no later message carries the pointer, so they all
      // read it from this slot.
      SetWindowLongPtrA(window, DWLP_USER, l);
    }
    auto* const self = reinterpret_cast<Win32Toolkit*>(GetWindowLongPtrA(window, DWLP_USER));
    // Some messages, such as WM_SETFONT, arrive before WM_INITDIALOG, while the slot is still
    // zero. FALSE leaves them to the dialog manager.
    if (self == nullptr || self->events_ == nullptr) {
      return FALSE;
    }
    DialogEvents& events = *self->events_;
    switch (message) {
      case WM_INITDIALOG:
        // Set before OnInit, whose control calls already go through Item and would otherwise look
        // in the outer dialog or in none.
        self->dialog_ = window;
        events.OnInit();
        return TRUE;  // the dialog manager focuses the first tab stop
      case WM_SHOWWINDOW:
        // The default handling runs first, so the event sees its effects; returning TRUE then
        // keeps the dialog manager from handling the message again.
        DefWindowProcA(window, message, w, l);
        events.OnShow();
        return TRUE;
      case WM_HSCROLL:
        // The LPARAM is the slider's window; it is zero when the notification comes from a scroll
        // bar of the dialog itself, which has no control id to report.
        if (l != 0) {
          events.OnHScroll(GetDlgCtrlID(reinterpret_cast<HWND>(l)));
        }
        return TRUE;
      case WM_COMMAND:
        // BN_CLICKED is 0, so the ok and cancel commands that the Enter and Esc keys produce pass
        // this test as well as real clicks.
        if (HIWORD(w) == BN_CLICKED) {
          events.OnCommand(LOWORD(w));
          return TRUE;
        }
        return FALSE;
      case WM_PAINT: {
        PAINTSTRUCT paint;
        BeginPaint(window, &paint);
        EndPaint(window, &paint);
        return TRUE;
      }
      case WM_DESTROY:
        // A parent gets WM_DESTROY before its children are destroyed, so the handler can still
        // read slider positions here.
        events.OnDestroy();
        return FALSE;
      default:
        return FALSE;
    }
  }

  DialogEvents* events_ = nullptr;
  HWND dialog_ = nullptr;
};

DialogToolkit* g_override = nullptr;

}  // namespace

DialogToolkit* PlatformToolkit() {
  if (g_override != nullptr) {
    return g_override;
  }
  // Built on the first call that finds no override, and kept until the program ends, so callers
  // never own the pointer.
  static Win32Toolkit toolkit;
  return &toolkit;
}

void SetToolkitOverride(DialogToolkit* toolkit) {
  g_override = toolkit;
}

}  // namespace fpsensor::ui
