/*
 * Swaps the library's driver port for one that replays a trace, and wraps the port in use in one
 * that records. A trace that fails to load leaves a port that opens nothing. Recording wraps
 * whichever port is current, so it has to start after the replay. The ports are held in globals
 * until StopTraceEnvironment unwinds them in reverse order, while choices and errors are reported
 * through the caller's status.
 */
#include "sim/trace_environment.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "fpsensor.h"
#include "platform/driver_errors.h"
#include "platform/environment.h"
#include "trace/recording_port.h"
#include "trace/replay_port.h"

namespace fpsensor::sim {
namespace {

// What a refused trace leaves: no device file opens.
class NoDevicePort final : public platform::DriverPort {
 public:
  platform::DriverHandle Open(const char* /*path*/) override {
    return platform::kInvalidDriverHandle;
  }
  bool Control(platform::DriverHandle /*handle*/, std::uint32_t /*code*/, const void* /*input*/,
               std::uint32_t /*inputSize*/, void* /*output*/,
               std::uint32_t /*outputSize*/) override {
    return false;
  }
  void Close(platform::DriverHandle /*handle*/) override {}
  std::uint32_t LastError() override { return platform::kPortErrorFileNotFound; }
};

// Owned from their start to StopTraceEnvironment, as the simulator is, and for the same reason.
trace::ReplayPort* g_replay = nullptr;
NoDevicePort* g_refused = nullptr;
trace::RecordingPort* g_recorder = nullptr;
platform::DriverPort* g_recorded = nullptr;  // the port the recorder wraps

#ifdef _WIN32
constexpr char kPlatformName[] = "Windows";
#else
constexpr char kPlatformName[] = "Linux";
#endif

}  // namespace

void StartReplay(std::string_view choice, EnvironmentSimulatorStatus& status) {
  status.active = true;
  // The choice must begin with the prefix: "trace:run1" gives "run1", while a choice shorter than
  // the prefix makes substr throw.
  status.trace = std::string(choice.substr(kTraceChoicePrefix.size()));
  const std::optional<std::string> timing = platform::EnvironmentValue(kReplayTimingVariable);
  trace::ParseResult loaded = trace::LoadTraceFile(status.trace);
  if (!loaded.ok) {
    status.traceError = loaded.error;
    std::fprintf(stderr, "fpsensor: trace %s refused: %s\n", status.trace.c_str(),
                 loaded.error.c_str());
    // Installed so that calls do not fall through to the port used before.
    g_refused = new NoDevicePort;
    platform::InstallDriverPort(g_refused);
    return;
  }
  const std::optional<std::string> report = platform::EnvironmentValue(kReplayReportVariable);
  // Only the exact value "fast" turns the recorded timing off; an unset variable or any other text
  // keeps it.
  g_replay = new trace::ReplayPort(std::move(loaded.records), status.trace,
                                   !timing || *timing != "fast", report.value_or(""));
  platform::InstallDriverPort(g_replay);
}

void StartRecording(EnvironmentSimulatorStatus& status) {
  const std::optional<std::string> path = platform::EnvironmentValue(kRecordVariable);
  if (!path || path->empty()) {
    return;
  }
  status.record = *path;
  // Fetched before the recorder is installed, since afterwards the current port would be the
  // recorder itself.
  platform::DriverPort& inner = platform::CurrentDriverPort();
  const char* through = status.trace.empty()
                            ? (status.active ? "the simulator" : "the system driver")
                            : "a replayed trace";
  const std::string note = std::string("fpsensor ") + FPSENSOR_VERSION_STRING + " on " +
                           kPlatformName + ", through " + through;
  std::string error;
  auto recorder = std::make_unique<trace::RecordingPort>(inner, *path, note, &error);
  // On failure the unique_ptr destroys the recorder on return, and the port in use stays
  // installed.
  if (!error.empty()) {
    status.recordError = error;
    std::fprintf(stderr, "fpsensor: %s\n", error.c_str());
    return;
  }
  g_recorded = &inner;
  g_recorder = recorder.release();
  platform::InstallDriverPort(g_recorder);
}

void StopTraceEnvironment() {
  // The recorder goes first because it holds a reference to the port below it, which may be the
  // replay deleted next.
  if (g_recorder != nullptr) {
    // Whatever the recorder wrapped is in use again until it goes in turn.
    platform::InstallDriverPort(g_recorded);
    delete g_recorder;
    g_recorder = nullptr;
    g_recorded = nullptr;
  }
  if (g_replay != nullptr || g_refused != nullptr) {
    // Uninstalled before the deletes, so the installed port is never a destroyed one.
    platform::InstallDriverPort(nullptr);
    delete g_replay;
    delete g_refused;
    g_replay = nullptr;
    g_refused = nullptr;
  }
}

}  // namespace fpsensor::sim
