// What a host's timed capture costs on the simulated sensor with no finger on it: the capture
// waits for a finger, asking the sensor again and again and calling the host's callback after
// each answer. Paced as a full-speed device (about 1 ms a control transfer) the callback comes
// at most about 2,000 times a second and the process uses well under half a core; answering at
// once, as the simulator did, it spins a core. Prints both, and exits with 1 when the paced
// capture misses either target.
//
// Usage: sim_capture_timing [SECONDS]   (the paced capture's time-out, 5 by default)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fpsensor.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "sensor/sensor_device.h"
#include "sim/sim_driver_port.h"

namespace {

constexpr double kMaxCallsPerSecond = 2000;
constexpr double kMaxCoreShare = 0.5;

struct Figures {
  std::int32_t result = 0;
  std::uint64_t calls = 0;
  double seconds = 0;
  double cpuSeconds = 0;
};

std::int32_t CountCall(std::uintptr_t user, CaptureStatus* /*status*/) {
  ++*reinterpret_cast<std::uint64_t*>(user);  // NOLINT(performance-no-int-to-ptr)
  return 0;
}

Figures TimedCapture(bool paced, std::uint32_t timeoutMs) {
  fpsensor::sim::ScopedSimulator sim;
  sim.PlugFinger(0, false);
  sim.SetPacing(paced);
  Figures f;
  ISensor* sensor = nullptr;
  if (CreateISensor(0, &sensor) != kResultOk) {
    f.result = -1;
    return f;
  }
  if (sensor->Open(0, 0) != kResultOk) {
    DestroyISensor(sensor);
    f.result = -1;
    return f;
  }
  sensor->SetCallback(1, CountCall, reinterpret_cast<std::uintptr_t>(&f.calls));
  std::vector<std::uint8_t> image(fpsensor::kImageSize);
  fpsensor::platform::Clock& clock = fpsensor::platform::SystemClock();
  const std::clock_t cpuStart = std::clock();
  const std::uint32_t start = clock.TickCount();
  f.result = sensor->CaptureDC(image.data(), timeoutMs, nullptr, nullptr, 50);
  f.seconds = (clock.TickCount() - start) / 1000.0;
  f.cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  DestroyISensor(sensor);
  return f;
}

void Print(const char* name, const Figures& f) {
  std::printf(
      "%-22s result %d, %.2f s, %llu callback calls (%.0f a second), CPU %.3f s (%.1f %% "
      "of a core)\n",
      name, f.result, f.seconds, static_cast<unsigned long long>(f.calls),
      f.seconds > 0 ? static_cast<double>(f.calls) / f.seconds : 0.0, f.cpuSeconds,
      f.seconds > 0 ? 100.0 * f.cpuSeconds / f.seconds : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 5;
  if (seconds <= 0 || seconds > 600) {
    std::fprintf(stderr, "usage: sim_capture_timing [SECONDS 1..600]\n");
    return 64;
  }
  const auto timeoutMs = static_cast<std::uint32_t>(seconds * 1000);
  // The sensor objects save their settings: into a directory of the run's own.
  namespace fs = std::filesystem;
  const fs::path settings =
      fs::temp_directory_path() / ("fpsensor-bench-" + std::to_string(std::time(nullptr)));
  std::error_code failed;
  fs::create_directories(settings, failed);
  fpsensor::platform::SetSettingsDirectoryOverride(settings.string());

  const Figures paced = TimedCapture(true, timeoutMs);
  Print("paced (the default):", paced);
  // One second is enough to show what answering at once costs.
  const Figures unpaced = TimedCapture(false, 1000);
  Print("answering at once:", unpaced);

  fpsensor::platform::ClearSettingsDirectoryOverride();
  fs::remove_all(settings, failed);

  const double rate = paced.seconds > 0 ? static_cast<double>(paced.calls) / paced.seconds : 0;
  const double share = paced.seconds > 0 ? paced.cpuSeconds / paced.seconds : 1;
  const bool met =
      paced.result == kResultTimeout && rate <= kMaxCallsPerSecond && share <= kMaxCoreShare;
  std::printf(
      "targets (paced: time-out 54, at most %.0f calls a second, at most %.0f %% of a "
      "core): %s\n",
      kMaxCallsPerSecond, 100 * kMaxCoreShare, met ? "met" : "MISSED");
  return met ? 0 : 1;
}
