// The message receiver: a message-only window created on a thread of its own, whose message
// loop hands the posted messages to the handler. Posted messages are handled in order, so a
// marker posted behind them tells when all earlier ones are done.
#include <windows.h>

#include <new>

#include "platform/message_receiver.h"

namespace fpsensor::platform {
namespace {

// The receiver's own messages, far above what the library and its hosts post.
constexpr UINT kDrainMessage = 0xBF00;  // second parameter: the event to set
constexpr UINT kEndMessage = 0xBF01;

constexpr char kClassName[] = "fpsensor.MessageReceiver";

// Guards the window class: registered by the first window, unregistered with the last, so a
// module loaded again at another address never finds a class that points into the old one.
SRWLOCK g_classLock = SRWLOCK_INIT;

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(&ThisModule), &module);
  return module;
}

class Win32Receiver final : public MessageReceiver {
 public:
  Win32Receiver(Handler handler, void* context) : handler_(handler), context_(context) {}

  ~Win32Receiver() override {
    if (thread_ == nullptr) {
      return;
    }
    if (window_ != nullptr) {
      // Behind everything posted before, which is handled first. A full queue empties as the
      // thread works through it.
      while (PostMessageA(window_, kEndMessage, 0, 0) == FALSE) {
        Sleep(10);
      }
    }
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  Win32Receiver(const Win32Receiver&) = delete;
  Win32Receiver& operator=(const Win32Receiver&) = delete;

  bool Start() {
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ready == nullptr) {
      return false;
    }
    ready_ = ready;
    thread_ = CreateThread(nullptr, 0, &Win32Receiver::Run, this, 0, &threadId_);
    if (thread_ != nullptr) {
      WaitForSingleObject(ready, INFINITE);
    }
    CloseHandle(ready);
    return window_ != nullptr;
  }

  SensorWindow Window() const override { return window_; }

  bool Drain() override {
    if (GetCurrentThreadId() == threadId_ || window_ == nullptr) {
      return false;
    }
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (done == nullptr) {
      return false;
    }
    const bool posted =
        PostMessageA(window_, kDrainMessage, 0, reinterpret_cast<LPARAM>(done)) != FALSE;
    if (posted) {
      WaitForSingleObject(done, INFINITE);
    }
    CloseHandle(done);
    return posted;
  }

 private:
  static DWORD WINAPI Run(LPVOID parameter) {
    auto* self = static_cast<Win32Receiver*>(parameter);
    HWND window = nullptr;
    AcquireSRWLockExclusive(&g_classLock);
    WNDCLASSEXA type = {};
    type.cbSize = sizeof type;
    type.lpfnWndProc = &Win32Receiver::Procedure;
    type.hInstance = ThisModule();
    type.lpszClassName = kClassName;
    if (RegisterClassExA(&type) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) {
      window = CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               type.hInstance, nullptr);
    }
    ReleaseSRWLockExclusive(&g_classLock);
    if (window != nullptr) {
      SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    self->window_ = window;
    SetEvent(self->ready_);
    if (window == nullptr) {
      return 0;
    }
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
      DispatchMessageA(&message);
    }
    AcquireSRWLockExclusive(&g_classLock);
    UnregisterClassA(kClassName, ThisModule());  // refused while other receivers have windows
    ReleaseSRWLockExclusive(&g_classLock);
    return 0;
  }

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM first, LPARAM second) {
    // The window keeps its receiver's address as an integer.
    auto* self = reinterpret_cast<Win32Receiver*>(  // NOLINT(performance-no-int-to-ptr)
        GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self == nullptr || message < WM_USER) {
      return DefWindowProcA(window, message, first, second);
    }
    if (message == kEndMessage) {
      DestroyWindow(window);
      PostQuitMessage(0);
    } else if (message == kDrainMessage) {
      SetEvent(reinterpret_cast<HANDLE>(second));  // NOLINT(performance-no-int-to-ptr)
    } else {
      self->handler_(self->context_, message, first, second);
    }
    return 0;
  }

  Handler handler_;
  void* context_;
  HANDLE ready_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
  HWND window_ = nullptr;
};

}  // namespace

std::unique_ptr<MessageReceiver> StartMessageReceiver(MessageReceiver::Handler handler,
                                                      void* context) {
  std::unique_ptr<Win32Receiver> receiver(new (std::nothrow) Win32Receiver(handler, context));
  if (!receiver || !receiver->Start()) {
    return nullptr;
  }
  return receiver;
}

}  // namespace fpsensor::platform
