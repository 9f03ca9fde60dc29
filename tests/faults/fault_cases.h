// What the fault tests share: a clock for them, and every host operation as they drive it (each
// slot of ISensor from 1 on and the implementation's own 37 to 39) with the codes it may give and
// what it gives in the situations the tests make. Slot 0, the destruction, is a case of its own
// in each test.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "fpsensor.h"
#include "platform/clock.h"
#include "sensor/sensor_device.h"
#include "sim/sim_driver_port.h"

namespace fpsensor::testing {

// Time moves with every look at it, so no time-out in a capture waits for anything real and every
// timed loop ends (the timed captures below get a few frames each). The monitor's own waits are
// in real time whatever clock is installed. The looks of a request's deadline while a stall holds
// it do not count: they come every few real milliseconds, so how soon a test gets to the stall
// would otherwise show in the operation's own time-outs.
class TickingClock final : public platform::Clock {
 public:
  std::uint32_t TickCount() override {
    return sim::SimDriverPort::CallerHeldByStall() ? now_.load() : now_.fetch_add(1) + 1;
  }
  void Sleep(std::uint32_t ms) override { now_.fetch_add(ms); }

 private:
  std::atomic<std::uint32_t> now_{0};
};

// Longer operations are sampled at this many of their requests, first and last included.
inline constexpr std::size_t kMaxPositions = 12;
// The operation's result is the clean one.
inline constexpr std::int32_t kClean = -1000;

struct OpCase {
  const char* name;
  bool opened;  // runs on an opened device; otherwise on an object whose channel was closed
  std::function<std::int32_t(SensorDevice&)> run;
  std::set<std::int32_t> codes;  // every code the operation may give
  std::int32_t busy;             // its result while another handle holds the lock
  // With the finger monitor running and its poll held by a driver that cannot cancel, on an
  // opened device: the result when the operation meets that poll, and when it runs while the
  // object has given its channel up to the poll (SetGain having done so and recorded 2 last).
  std::int32_t held;
  std::int32_t givenUp;
  std::size_t positions = kMaxPositions;  // how many of its requests are faulted
};

inline std::uint8_t* OpImage() {
  static std::uint8_t image[kImageSize];
  return image;
}

inline std::vector<OpCase> Operations() {
  const std::set<std::int32_t> open = {
      kResultOk,       kResultCannotCreate,   kResultFailed,       kResultBadArgument,
      kResultNoDevice, kResultDeviceNotFound, kResultForeignVendor};
  const std::set<std::int32_t> zeroOrTwo = {kResultOk, kResultFailed};
  const std::set<std::int32_t> zeroOrThree = {kResultOk, kResultBadArgument};
  const std::set<std::int32_t> capture = {kResultOk,       kResultFailed,        kResultBadArgument,
                                          kResultNoDevice, kResultSamplingError, kResultTimeout,
                                          kResultNoFinger, kResultBusy};
  const std::set<std::int32_t> sweep = {kResultOk, kResultFailed, kResultNoDevice,
                                        kResultSamplingError, kResultBusy};
  const std::set<std::int32_t> parameter = {kResultOk, kResultFailed, kResultBadArgument,
                                            kResultBusy};
  const std::set<std::int32_t> reserved = {kResultNotSupported};
  const auto twoWords = [](auto read) {
    return [read](SensorDevice& s) {
      std::uint32_t a = 0;
      std::uint32_t b = 0;
      return (s.*read)(&a, &b);
    };
  };
  std::vector<OpCase> cases = {
      {"OpenByIndex", false, [](SensorDevice& s) { return s.Open(0, 0); }, open, kClean, kClean,
       kClean},
      {"OpenBySearch", false, [](SensorDevice& s) { return s.Open(AnyDevice, 0); }, open, kClean,
       kClean, kClean},
      {"GetImage", true, [](SensorDevice& s) { return s.GetImage(OpImage()); }, capture,
       kResultBusy, kResultFailed, kResultFailed},
      {"GetLastResult",
       true,
       [](SensorDevice& s) { return s.GetLastResult(); },
       {kResultOk, kResultFailed},
       kClean,
       kClean,
       kResultFailed},
      {"GetDeviceInfo", true,
       [](SensorDevice& s) {
         SensorInfo info = {};
         return s.GetDeviceInfo(&info);
       },
       open, kClean, kClean, kClean},
      {"Reopen", true, [](SensorDevice& s) { return s.Reopen(); }, open, kClean, kClean, kClean},
      {"Reserved7", true, [](SensorDevice& s) { return s.Reserved7(0, 0); }, reserved, kClean,
       kClean, kClean},
      {"SetBrightness", true, [](SensorDevice& s) { return s.SetBrightness(50); }, parameter,
       kResultBusy, kResultFailed, kResultFailed},
      {"SetContrast", true, [](SensorDevice& s) { return s.SetContrast(40); }, zeroOrThree, kClean,
       kClean, kClean},
      {"Reserved10", true, [](SensorDevice& s) { return s.Reserved10(0); }, reserved, kClean,
       kClean, kClean},
      {"Reserved11", true, [](SensorDevice& s) { return s.Reserved11(0); }, reserved, kClean,
       kClean, kClean},
      {"SetExposure", true, [](SensorDevice& s) { return s.SetExposure(200, 0); }, parameter,
       kResultBusy, kResultFailed, kResultFailed},
      {"SetGain", true, [](SensorDevice& s) { return s.SetGain(2); }, parameter, kResultBusy,
       kResultFailed, kResultFailed},
      {"Reserved14", true, [](SensorDevice& s) { return s.Reserved14(0); }, reserved, kClean,
       kClean, kClean},
      {"Reserved15", true, [](SensorDevice& s) { return s.Reserved15(0); }, reserved, kClean,
       kClean, kClean},
      {"SetOption", true, [](SensorDevice& s) { return s.SetOption(2, 1); }, zeroOrThree, kClean,
       kClean, kClean},
      {"GetOption",
       true,
       [](SensorDevice& s) { return std::int32_t{s.GetOption(2)}; },
       {0, 1},
       kClean,
       kClean,
       kClean},
      {"Reserved18", true, [](SensorDevice& s) { return s.Reserved18(0); }, reserved, kClean,
       kClean, kClean},
      {"GetImageEx", true, [](SensorDevice& s) { return s.GetImageEx(OpImage(), 5, nullptr); },
       capture, kResultBusy, kResultFailed, kResultFailed},
      // One fault spoils one step at most, unless it unplugs the device: then no later step is
      // measured and the sweep fails with the code of its last capture.
      {"AutoExposure", true, [](SensorDevice& s) { return s.AutoExposure(); }, sweep, kResultBusy,
       kResultFailed, kResultFailed, 8},
      // GetImageEx's own path with a window argument: a few of its requests are enough.
      {"CaptureWindow", true,
       [](SensorDevice& s) { return s.CaptureWindow(OpImage(), 5, nullptr, 0); }, capture,
       kResultBusy, kResultFailed, kResultFailed, 2},
      {"CaptureDC", true,
       [](SensorDevice& s) { return s.CaptureDC(OpImage(), 5, nullptr, nullptr, 0); }, capture,
       kResultBusy, kResultFailed, kResultFailed},
      {"SetCallback", true, [](SensorDevice& s) { return s.SetCallback(1, nullptr, 0); }, zeroOrTwo,
       kClean, kClean, kClean},
      // The same sweep through another slot: a few of its requests are enough.
      {"CalibrateExposure", true, [](SensorDevice& s) { return s.CalibrateExposure(); }, sweep,
       kResultBusy, kResultFailed, kResultFailed, 2},
      {"Close",
       true,
       [](SensorDevice& s) { return s.Close(); },
       {kResultOk},
       kClean,
       kClean,
       kClean},
      {"EnumerateDevices",
       true,
       [](SensorDevice& s) {
         std::int32_t count = 0;
         DeviceEntry* list = nullptr;
         return s.EnumerateDevices(&count, &list);
       },
       {kResultOk},
       kClean,
       kClean,
       kClean},
      {"GetInfoBasic",
       true,
       [](SensorDevice& s) {
         SensorInfo info = {};
         return s.GetInfo(1, &info);
       },
       {kResultOk},
       kClean,
       kClean,
       kClean},
      {"GetInfoEx",
       true,
       [](SensorDevice& s) {
         SensorInfoEx info = {};
         return s.GetInfo(2, &info);
       },
       {kResultOk},
       kClean,
       kClean,
       kClean},
      {"GetWordPairA", true, twoWords(&SensorDevice::GetWordPairA), zeroOrTwo, kClean, kClean,
       kResultFailed},
      {"SetWordPair", true, [](SensorDevice& s) { return s.SetWordPair(7, 9); }, zeroOrTwo, kClean,
       kClean, kResultFailed},
      {"GetWordPairB", true, twoWords(&SensorDevice::GetWordPairB), zeroOrTwo, kClean, kClean,
       kResultFailed},
      {"MonitorStart",
       true,
       [](SensorDevice& s) { return s.MonitorFinger(1, nullptr, 0); },
       {kResultOk},
       kClean,
       kClean,
       kClean},
      {"MonitorStop", true, [](SensorDevice& s) { return s.MonitorFinger(0, nullptr, 0); },
       zeroOrTwo, kClean, kClean, kClean},
      {"PrepareSensor", true, [](SensorDevice& s) { return s.PrepareSensor(); }, zeroOrTwo, kClean,
       kResultFailed, kResultFailed},
      {"ReadString", true,
       [](SensorDevice& s) {
         char text[52] = {};
         return s.ReadString(0, sizeof text, text);
       },
       zeroOrTwo, kClean, kResultFailed, kResultFailed},
      {"WriteString", true, [](SensorDevice& s) { return s.WriteString(1, 0, "sweep"); }, zeroOrTwo,
       kClean, kResultFailed, kResultFailed},
      {"SetFlags", true, [](SensorDevice& s) { return s.SetFlags(1, 0); }, zeroOrTwo, kClean,
       kClean, kResultFailed},
      {"GetDeviceId", true,
       [](SensorDevice& s) {
         std::uint32_t words[2] = {};
         return s.GetDeviceId(1, words);
       },
       zeroOrThree, kClean, kClean, kResultBadArgument},
      {"CheckDevice",
       true,
       [](SensorDevice& s) { return s.CheckDevice(); },
       {kResultOk, kResultCannotCreate, kResultFailed, kResultBusy},
       kResultBusy,
       kClean,
       kResultFailed},
      // Without the lock and the suspend of the slots above it.
      {"CaptureTimed", true,
       [](SensorDevice& s) { return s.CaptureTimed(OpImage(), 5, nullptr, nullptr, 0); }, capture,
       kClean, kResultNoDevice, kResultTimeout},
      {"CaptureOne", true, [](SensorDevice& s) { return s.CaptureOne(OpImage()); }, capture, kClean,
       kResultNoDevice, kResultNoFinger},
  };
#ifndef _WIN32
  // No window system here: the dialog cannot be shown (on Windows it would be a real modal
  // dialog), but the monitor is stopped and started around it all the same.
  cases.push_back({"Configure",
                   true,
                   [](SensorDevice& s) { return s.Configure(0); },
                   {kResultFailed},
                   kClean,
                   kClean,
                   kClean});
#endif
  return cases;
}

}  // namespace fpsensor::testing
