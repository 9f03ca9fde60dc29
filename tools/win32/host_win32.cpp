// Windows: the tool loads fpsensor.dll and finds its two entry points like any host, and talks
// to the real driver, or to the DLL's simulated sensor when asked: it sets FPSENSOR_SIMULATOR
// before loading the DLL, exactly as any other host would.
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "tools/exit_status.h"
#include "tools/host.h"
#include "trace/trace_format.h"

namespace fpsensor::tool {
namespace {

using CreateFunction = std::int32_t(FPSENSOR_CALL*)(std::int32_t, ISensor**);
using DestroyFunction = std::int32_t(FPSENSOR_CALL*)(ISensor*);

constexpr char kDllName[] = "fpsensor.dll";
constexpr char kWindowClass[] = "fpsensor-monitor";
constexpr UINT_PTR kDeadlineTimer = 1;

template <typename F>
F Entry(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// What the window procedure needs; the message loop runs on the one thread.
struct MonitorContext {
  const FingerReport* report = nullptr;
  std::uint32_t count = 0;
  std::uint32_t seen = 0;
};
MonitorContext g_monitor;
HWND g_window = nullptr;

LRESULT CALLBACK MonitorWindowProc(HWND window, UINT message, WPARAM first, LPARAM second) {
  switch (message) {
    case kFingerMessage:
      (*g_monitor.report)(first != 0, reinterpret_cast<const SensorInfoEx*>(second));
      if (g_monitor.count != 0 && ++g_monitor.seen >= g_monitor.count) {
        PostQuitMessage(0);
      }
      return 0;
    case WM_TIMER:
    case WM_CLOSE:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(window, message, first, second);
  }
}

std::atomic<bool> g_interrupted{false};
std::atomic<HWND> g_interruptWindow{nullptr};
HANDLE g_handled = nullptr;  // set once the sensor is destroyed after an interrupt

// How long a closing console waits for the sensor to be destroyed; the system ends the process
// about five seconds after the close in any case.
constexpr DWORD kCloseWaitMs = 4000;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  // Runs on a thread of its own: set the flag and wake a message loop that waits.
  g_interrupted.store(true);
  const HWND window = g_interruptWindow.load();
  if (window != nullptr) {
    PostMessageA(window, WM_CLOSE, 0, 0);
  }
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Returning lets the system end the process at once: first let the sensor be destroyed.
    if (g_handled != nullptr) {
      WaitForSingleObject(g_handled, kCloseWaitMs);
    }
  }
  return TRUE;
}

// The system's text for an error code, without the line break it ends with.
std::string SystemMessage(DWORD code) {
  char buffer[512] = {};
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, buffer, sizeof buffer, nullptr);
  while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r' ||
                        buffer[length - 1] == ' ' || buffer[length - 1] == '.')) {
    --length;
  }
  std::string text(buffer, length);
  if (text.empty()) {
    text = "unknown error";
  }
  return text + " (error " + std::to_string(code) + ")";
}

}  // namespace

struct Host::State {
  HMODULE module = nullptr;
  CreateFunction create = nullptr;
  DestroyFunction destroy = nullptr;
};

Host::~Host() {
  if (state_ != nullptr && state_->module != nullptr) {
    FreeLibrary(state_->module);
  }
  delete state_;
}

bool Host::Start(const HostOptions& options, HostError* error) {
  if (!options.settingsDir.empty()) {
    *error = {
        "--settings-dir is not available on Windows: the library keeps its settings in "
        "the Windows directory",
        kExitUsage};
    return false;
  }
  // Read by the DLL when it loads, like the simulator's variables.
  if (!options.replay.empty()) {
    SetEnvironmentVariableA("FPSENSOR_SIMULATOR", ("trace:" + options.replay).c_str());
    SetEnvironmentVariableA("FPSENSOR_REPLAY_TIMING", options.replayFast ? "fast" : "recorded");
  }
  if (!options.record.empty()) {
    SetEnvironmentVariableA("FPSENSOR_RECORD", options.record.c_str());
  }
  if (!options.replay.empty()) {
    // Checked here too, so a refused trace ends the command with its own status.
    const trace::ParseResult loaded = trace::LoadTraceFile(options.replay);
    if (!loaded.ok) {
      *error = {"trace " + options.replay + " refused: " + loaded.error, kExitData};
      return false;
    }
  } else if (options.simulate || options.simulation) {
    // Read by the DLL when it loads.
    const std::string choice = options.frames.empty() ? "1" : options.frames;
    SetEnvironmentVariableA("FPSENSOR_SIMULATOR", choice.c_str());
    if (options.simulation) {
      SetEnvironmentVariableA("FPSENSOR_SIMULATOR_FINGER", options.fingerOn ? "on" : "off");
    }
  }
  state_ = new State;
  state_->module = LoadLibraryA(kDllName);
  if (state_->module == nullptr) {
    *error = {"cannot load " + std::string(kDllName) + ": " + SystemMessage(GetLastError()),
              kExitUnavailable};
    return false;
  }
  state_->create = Entry<CreateFunction>(state_->module, "CreateISensor");
  state_->destroy = Entry<DestroyFunction>(state_->module, "DestroyISensor");
  if (state_->create == nullptr || state_->destroy == nullptr) {
    *error = {std::string(kDllName) + " lacks CreateISensor or DestroyISensor", kExitUnavailable};
    return false;
  }
  return true;
}

std::int32_t Host::Create(ISensor** sensor) {
  return state_->create(0, sensor);
}

void Host::Destroy(ISensor* sensor) {
  state_->destroy(sensor);
}

std::int32_t RunMonitor(ISensor& sensor, std::uint32_t seconds, std::uint32_t count,
                        const FingerReport& report) {
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = MonitorWindowProc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = kWindowClass;
  RegisterClassA(&windowClass);
  // A message-only window: it receives posted messages and is never shown.
  g_window = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             windowClass.hInstance, nullptr);
  if (g_window == nullptr) {
    return kResultFailed;
  }
  g_monitor = {&report, count, 0};
  const std::int32_t started = sensor.MonitorFinger(1, g_window, 0);
  if (started != kResultOk) {
    DestroyWindow(g_window);
    return started;
  }
  g_interruptWindow.store(g_window);
  if (g_interrupted.load()) {
    PostMessageA(g_window, WM_CLOSE, 0, 0);
  }
  if (seconds != 0) {
    SetTimer(g_window, kDeadlineTimer, seconds * 1000, nullptr);
  }
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    DispatchMessageA(&message);
  }
  sensor.MonitorFinger(0, nullptr, 0);
  g_interruptWindow.store(nullptr);
  DestroyWindow(g_window);
  g_window = nullptr;
  return kResultOk;
}

void CatchInterrupts() {
  g_handled = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool Interrupted() {
  return g_interrupted.load();
}

void InterruptsHandled() {
  if (g_handled != nullptr) {
    SetEvent(g_handled);
  }
}

bool IsTerminal(int stream) {
  return _isatty(stream) != 0;
}

}  // namespace fpsensor::tool
