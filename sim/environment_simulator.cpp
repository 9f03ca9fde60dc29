#include "sim/environment_simulator.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/environment.h"
#include "sim/sim_driver_port.h"
#include "sim/trace_environment.h"

namespace fpsensor::sim {
namespace {

constexpr int kIndex = 0;

// Owned from StartEnvironmentSimulator to StopEnvironmentSimulator. Not a static object: at
// process exit static objects go before the module's unload hook, which still destroys leftover
// sensors through the simulator.
ScopedSimulator* g_simulator = nullptr;

void SetStoredName(SimModel& model) {
  std::uint8_t* block = model.State(kIndex).strings[2];
  for (std::size_t i = 0; kSimulatedName[i] != '\0'; ++i) {
    block[2 + 2 * i] = static_cast<std::uint8_t>(kSimulatedName[i]);
    block[3 + 2 * i] = 0;
  }
}

EnvironmentSimulatorStatus StartSimulator() {
  EnvironmentSimulatorStatus status;
  const std::optional<std::string> choice = platform::EnvironmentValue(kSimulatorVariable);
  if (!choice || choice->empty() || *choice == "0") {
    return status;
  }
  if (IsTraceChoice(*choice)) {
    StartReplay(*choice, status);
    return status;
  }
  const std::optional<std::string> finger = platform::EnvironmentValue(kSimulatorFingerVariable);
  const bool fingerOn = !finger || *finger != "off";

  auto simulator = std::make_unique<ScopedSimulator>();
  if (*choice == "1") {
    simulator->PlugFinger(kIndex, fingerOn);
  } else {
    status.frames = *choice;
    // Loaded once; a directory without a usable frame attaches no device.
    RecordedFrames loaded;
    status.unreadable = loaded.LoadDirectory(status.frames) == FrameFileStatus::kUnreadable;
    status.skipped = loaded.Skipped();
    status.frameCount = loaded.Count();
    if (status.frameCount > 0) {
      simulator->PlugFrames(kIndex, std::move(loaded));
      simulator->With([&](SimModel& model) { model.SetFinger(kIndex, fingerOn); });
    }
  }
  simulator->With([](SimModel& model) {
    if (model.Present(kIndex)) {
      SetStoredName(model);
    }
  });
  status.active = true;
  g_simulator = simulator.release();
  return status;
}

// The recording wraps whichever port the simulator variable left in use.
EnvironmentSimulatorStatus Start() {
  EnvironmentSimulatorStatus status = StartSimulator();
  StartRecording(status);
  return status;
}

}  // namespace

const EnvironmentSimulatorStatus& StartEnvironmentSimulator() {
  static const EnvironmentSimulatorStatus status = Start();
  return status;
}

void StopEnvironmentSimulator() {
  StopTraceEnvironment();
  const std::unique_ptr<ScopedSimulator> owned(g_simulator);
  g_simulator = nullptr;
}

}  // namespace fpsensor::sim
