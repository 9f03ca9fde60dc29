#include "sim/environment_simulator.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/control_socket.h"
#include "platform/environment.h"
#include "sim/control_records.h"
#include "sim/control_service.h"
#include "sim/sim_driver_port.h"
#include "sim/trace_environment.h"

namespace fpsensor::sim {
namespace {

constexpr int kIndex = 0;

// Owned from StartEnvironmentSimulator to StopEnvironmentSimulator. Not a static object: at
// process exit static objects go before the module's unload hook, which still destroys leftover
// sensors through the simulator.
ScopedSimulator* g_simulator = nullptr;
// The control socket and what serves it, owned the same way; stopped before the simulator goes.
ControlService* g_service = nullptr;
platform::ControlServer* g_server = nullptr;

// Where the host takes the control records: the variable's path, else one named after the
// process in the user's runtime directory; empty for none.
std::string ControlSocketPath(EnvironmentSimulatorStatus& status) {
  const std::optional<std::string> chosen = platform::EnvironmentValue(control::kSocketVariable);
  if (chosen && *chosen == "off") {
    return {};
  }
  if (chosen && !chosen->empty()) {
    return *chosen;
  }
  const std::string runtime = platform::RuntimeDirectory();
  if (runtime.empty()) {
    status.controlError = std::string("no XDG_RUNTIME_DIR; set ") + control::kSocketVariable;
    return {};
  }
  return runtime + "/" + control::kSocketPrefix + platform::ProcessName() + "-" +
         std::to_string(platform::ProcessId()) + control::kSocketSuffix;
}

void StartControl(ScopedSimulator& simulator, EnvironmentSimulatorStatus& status) {
  const std::string path = ControlSocketPath(status);
  if (path.empty()) {
    return;
  }
  auto service = std::make_unique<ControlService>(simulator);
  const platform::ControlLimits limits{control::kMaxControlInput, control::kMaxControlOutput};
  std::unique_ptr<platform::ControlServer> server =
      platform::StartControlServer(path, limits, *service, &status.controlError);
  if (server) {
    status.controlSocket = server->Path();
    g_service = service.release();
    g_server = server.release();
  }
}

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
  const std::optional<std::string> pacing = platform::EnvironmentValue(kSimulatorPacingVariable);
  status.paced = !pacing || (*pacing != "off" && *pacing != "0");

  auto simulator = std::make_unique<ScopedSimulator>();
  simulator->SetPacing(status.paced);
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
  StartControl(*simulator, status);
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
  // The socket's thread uses the simulator: it ends first.
  delete g_server;
  g_server = nullptr;
  delete g_service;
  g_service = nullptr;
  StopTraceEnvironment();
  const std::unique_ptr<ScopedSimulator> owned(g_simulator);
  g_simulator = nullptr;
}

}  // namespace fpsensor::sim
