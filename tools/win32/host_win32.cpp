// Windows: the tool loads fpsensor.dll and finds its two entry points like any host, and talks
// to the real driver, or to the DLL's simulated sensor or a replay when asked, recorded when
// asked: it sets FPSENSOR_SIMULATOR and FPSENSOR_RECORD before loading the DLL, exactly as any
// other host would.
#include <io.h>
#include <windows.h>

// After windows.h, which it needs.
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <vector>

#include "tools/exit_status.h"
#include "tools/host.h"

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

// The system's text for an error about `file`, without the line break it ends with. Some texts
// name the file as "%1" ("Bad EXE format for %1"); the inserts are left for us to fill, since
// others with more of them would read arguments that are not there.
std::string SystemMessage(DWORD code, const std::string& file) {
  char buffer[512] = {};
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, buffer, sizeof buffer, nullptr);
  while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r' ||
                        buffer[length - 1] == ' ' || buffer[length - 1] == '.')) {
    --length;
  }
  std::string text(buffer, length);
  for (std::size_t at = text.find("%1"); at != std::string::npos; at = text.find("%1", at)) {
    text.replace(at, 2, file);
    at += file.size();
  }
  if (text.empty()) {
    text = "unknown error";
  }
  return text + " (error " + std::to_string(code) + ")";
}

std::optional<std::string> Variable(const char* name) {
  char buffer[1024];
  const DWORD length = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
    return std::nullopt;
  }
  if (length >= sizeof buffer) {
    std::vector<char> large(length);
    const DWORD again = GetEnvironmentVariableA(name, large.data(), length);
    return again < length ? std::string(large.data(), again) : std::string();
  }
  return std::string(buffer, length);
}

// Loads the DLL, or says why it cannot be loaded.
HMODULE LoadDll(HostError* error) {
  const HMODULE module = LoadLibraryA(kDllName);
  if (module == nullptr) {
    *error = {
        "cannot load " + std::string(kDllName) + ": " + SystemMessage(GetLastError(), kDllName),
        kExitUnavailable};
  }
  return module;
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
  simulator_ = ChooseSimulator(options, Variable);
  if (!CheckSimulatorRequest(simulator_, error)) {
    return false;
  }
  // Read by the DLL when it loads.
  for (const auto& [name, value] : simulator_.changes) {
    SetEnvironmentVariableA(name.c_str(), value.c_str());
  }
  if (!AnnounceSimulator(simulator_, error)) {
    return false;
  }
  state_ = new State;
  state_->module = LoadDll(error);
  if (state_->module == nullptr) {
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

std::string SettingsFileName() {
  char directory[MAX_PATH + 1] = {};
  const UINT length = GetWindowsDirectoryA(directory, sizeof directory);
  return std::string(directory, length < sizeof directory ? length : 0) + "\\tarnelm.ini";
}

std::string SystemErrorText(std::uint32_t error) {
  return SystemMessage(error, "the settings file");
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

bool ArgumentsIntact(HostError* error) {
  const UINT codePage = GetACP();
  if (codePage == CP_UTF8) {
    return true;  // holds every character (and the conversion takes no lost-character flag)
  }
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) {
    return true;  // nothing to compare with: take the arguments as they came
  }
  int lost = 0;  // the first argument that did not survive, counted from 1
  for (int i = 1; i < count && lost == 0; ++i) {
    BOOL defaulted = FALSE;
    const int size = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, arguments[i], -1, nullptr,
                                         0, nullptr, &defaulted);
    if (size == 0 || defaulted != FALSE) {
      lost = i;
    }
  }
  LocalFree(arguments);
  if (lost == 0) {
    return true;
  }
  *error = {"argument " + std::to_string(lost) + " has characters that code page " +
                std::to_string(codePage) +
                " cannot hold; the program and the library take text in that code page only",
            kExitUsage};
  return false;
}

bool FindLibrary(LibraryFile* library, HostError* error) {
  const HMODULE module = LoadDll(error);
  if (module == nullptr) {
    return false;
  }
  char path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(module, path, sizeof path);
  FreeLibrary(module);
  library->path.assign(path, length < sizeof path ? length : 0);
  library->version = "unknown";
  // The file and product version of the version resource, as the system reads it.
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(library->path.c_str(), &ignored);
  std::vector<char> block(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  if (size != 0 && GetFileVersionInfoA(library->path.c_str(), 0, size, block.data()) != 0 &&
      VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedSize) != 0 &&
      fixedSize >= sizeof *fixed) {
    library->version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                       std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                       std::to_string(HIWORD(fixed->dwFileVersionLS));
  }
  return true;
}

}  // namespace fpsensor::tool
