// A fake ISensor for the dialog's tables: it logs every slot the dialog calls, answers with
// scripted results, and serves images whose deviation is exactly what a test asks for, so the
// sweep can be driven through any sequence of scores.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fpsensor.h"

namespace fpsensor::testing {

// An image of width x height whose ComputeDeviation is exactly `deviation` (0 to 120).
std::vector<std::uint8_t> ImageWithDeviation(std::int32_t width, std::int32_t height,
                                             std::int32_t deviation);

class FakeSensor final : public ISensor {
 public:
  // What a capture gives at the current gain and brightness: a deviation, or a failure code.
  struct Capture {
    std::int32_t result = kResultOk;
    std::int32_t deviation = 0;
  };
  using CaptureScript = std::function<Capture(std::int32_t gain, std::int32_t brightness)>;

  FakeSensor();
  ~FakeSensor() = default;

  // --- Set-up -------------------------------------------------------------------------------
  SensorInfo info = {};
  std::int32_t infoResult = kResultOk;
  // Results of the setters, by call number (1 for the first call); kResultOk otherwise.
  std::map<int, std::int32_t> brightnessFailures;
  std::map<int, std::int32_t> contrastFailures;
  std::map<int, std::int32_t> gainFailures;
  std::int32_t prepareResult = kResultOk;
  CaptureScript capture;

  // --- What the dialog did ------------------------------------------------------------------
  std::vector<std::string> calls;  // "SetBrightness 40", "PrepareSensor", "GetImage", ...
  int Count(const std::string& call) const;
  std::int32_t brightness() const { return info.brightness; }
  std::int32_t contrast() const { return info.contrast; }
  std::int32_t gain() const { return info.gain; }
  std::uint32_t fingerWait = 1;

  // --- ISensor ------------------------------------------------------------------------------
  void* Destroy(unsigned int flags) override;
  std::int32_t Open(std::uint32_t index, std::int32_t unused) override;
  std::int32_t GetImage(std::uint8_t* image) override;
  std::int32_t GetLastResult() override;
  std::int32_t GetDeviceInfo(SensorInfo* out) override;
  std::int32_t Configure(std::int32_t unused) override;
  std::int32_t Reopen() override;
  std::int32_t Reserved7(std::int32_t unused1, std::int32_t unused2) override;
  std::int32_t SetBrightness(std::uint32_t brightness) override;
  std::int32_t SetContrast(std::uint32_t contrast) override;
  std::int32_t Reserved10(std::int32_t unused) override;
  std::int32_t Reserved11(std::int32_t unused) override;
  std::int32_t SetExposure(std::int32_t exposure, std::int32_t unused) override;
  std::int32_t SetGain(std::int32_t gain) override;
  std::int32_t Reserved14(std::int32_t unused) override;
  std::int32_t Reserved15(std::int32_t unused) override;
  std::int32_t SetOption(std::uint32_t option, std::uint32_t value) override;
  std::uint8_t GetOption(std::uint32_t option) override;
  std::int32_t Reserved18(std::int32_t unused) override;
  std::int32_t GetImageEx(std::uint8_t* image, std::uint32_t timeoutMs,
                          SensorWindow window) override;
  std::int32_t AutoExposure() override;
  std::int32_t CaptureWindow(std::uint8_t* image, std::uint32_t timeoutMs, SensorWindow window,
                             std::uint32_t threshold) override;
  std::int32_t CaptureDC(std::uint8_t* image, std::uint32_t timeoutMs, SensorSurfaceHandle dc,
                         SensorRect* rect, std::uint32_t threshold) override;
  std::int32_t SetCallback(std::int32_t type, CaptureCallback callback,
                           std::uintptr_t userValue) override;
  std::int32_t CalibrateExposure() override;
  std::int32_t Close() override;
  std::int32_t EnumerateDevices(std::int32_t* count, DeviceEntry** list) override;
  std::int32_t GetInfo(std::int32_t type, void* record) override;
  std::int32_t GetWordPairA(std::uint32_t* first, std::uint32_t* second) override;
  std::int32_t SetWordPair(std::uint32_t first, std::uint32_t second) override;
  std::int32_t GetWordPairB(std::uint32_t* first, std::uint32_t* second) override;
  std::int32_t MonitorFinger(std::int32_t on, SensorWindow window, std::int32_t unused) override;
  std::int32_t PrepareSensor() override;
  std::int32_t ReadString(std::int32_t type, std::uint32_t length, char* text) override;
  std::int32_t WriteString(std::int32_t type, std::int32_t unused, const char* text) override;
  std::int32_t SetFlags(std::uint32_t first, std::uint32_t second) override;
  std::int32_t GetDeviceId(std::int32_t type, std::uint32_t* words) override;

 private:
  std::int32_t Unexpected(const char* name);
  int brightness_calls_ = 0;
  int contrast_calls_ = 0;
  int gain_calls_ = 0;
  std::map<std::int32_t, std::vector<std::uint8_t>> images_;  // by deviation
};

}  // namespace fpsensor::testing
