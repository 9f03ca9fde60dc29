// One host session that every trace test records and replays, whatever reaches the device: open,
// calibrate, a timed capture, a stored string written and read back, the finger monitor's first
// message, close. Uses only the public header, so the hosts that load the DLL run it too.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fpsensor.h"

namespace fpsensor::testing {

struct ScenarioResult {
  std::vector<std::string> steps;   // each step's name, result and what it reported
  std::vector<std::uint8_t> image;  // the timed capture's image
  bool operator==(const ScenarioResult&) const = default;
};

inline std::string Step(const char* format, auto... values) {
  char text[160];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// The first finger message within two seconds: "on", "off", or "none".
#ifdef _WIN32
inline std::string FirstFingerMessage(ISensor& sensor, std::int32_t* started) {
  HWND window = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
  *started = sensor.MonitorFinger(1, window, 0);
  std::string seen = "none";
  const DWORD begin = GetTickCount();
  while (*started == kResultOk && seen == "none" && GetTickCount() - begin < 2000) {
    MSG message;
    if (PeekMessageA(&message, window, kFingerMessage, kFingerMessage, PM_REMOVE)) {
      seen = message.wParam != 0 ? "on" : "off";
    } else {
      Sleep(5);
    }
  }
  sensor.MonitorFinger(0, nullptr, 0);
  DestroyWindow(window);
  return seen;
}
#else
class FingerInbox final : public SensorMessageTarget {
 public:
  void Post(std::uint32_t message, std::uintptr_t first, std::intptr_t /*second*/) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (message == kFingerMessage && seen_.empty()) {
      seen_ = first != 0 ? "on" : "off";
      arrived_.notify_all();
    }
  }
  std::string Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    arrived_.wait_for(hold, std::chrono::seconds(2), [&] { return !seen_.empty(); });
    return seen_.empty() ? "none" : seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string seen_;
};

inline std::string FirstFingerMessage(ISensor& sensor, std::int32_t* started) {
  FingerInbox inbox;
  SensorWindowTarget window{&inbox, nullptr};
  *started = sensor.MonitorFinger(1, &window, 0);
  const std::string seen = *started == kResultOk ? inbox.Wait() : "none";
  sensor.MonitorFinger(0, nullptr, 0);  // before the inbox goes
  return seen;
}
#endif

// Runs the session on a sensor object that has not been opened. `brightness`, when given, is set
// after the calibration: the one parameter a diverging host changes.
inline ScenarioResult RunScenario(ISensor& sensor, std::optional<std::uint32_t> brightness = {}) {
  ScenarioResult r;
  r.steps.push_back(Step("open %d", static_cast<int>(sensor.Open(0, 1))));
  r.steps.push_back(Step("calibrate %d", static_cast<int>(sensor.AutoExposure())));
  if (brightness) {
    r.steps.push_back(Step("brightness %d", static_cast<int>(sensor.SetBrightness(*brightness))));
  }
  SensorInfo info{};
  sensor.GetDeviceInfo(&info);
  r.steps.push_back(Step("parameters %d %d %d", static_cast<int>(info.brightness),
                         static_cast<int>(info.contrast), static_cast<int>(info.gain)));
  r.image.assign(260 * 300, 0);
  r.steps.push_back(
      Step("timed capture %d", static_cast<int>(sensor.GetImageEx(r.image.data(), 5000, nullptr))));
  r.steps.push_back(Step("write string %d", static_cast<int>(sensor.WriteString(1, 0, "trace"))));
  char text[53] = {};
  const std::int32_t read = sensor.ReadString(1, 52, text);
  r.steps.push_back(Step("read string %d %s", static_cast<int>(read), text));
  std::int32_t started = 0;
  const std::string finger = FirstFingerMessage(sensor, &started);
  r.steps.push_back(Step("monitor %d %s", static_cast<int>(started), finger.c_str()));
  r.steps.push_back(Step("close %d", static_cast<int>(sensor.Close())));
  return r;
}

// The steps one a line, for comparing whole sessions with a readable difference.
inline std::string Joined(const ScenarioResult& r) {
  std::string text;
  for (const std::string& s : r.steps) {
    text += s + "\n";
  }
  return text;
}

}  // namespace fpsensor::testing
