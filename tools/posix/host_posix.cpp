// Linux: the tool links the library and the simulator. It drives the attached sensors through
// the library's own port when there are some; else (or when asked to) the simulated sensor at
// index 0, which it asks for as any host does, through FPSENSOR_SIMULATOR, and starts the way the
// shared library's load does.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/profile.h"
#include "sim/environment_simulator.h"
#include "sim/sim_driver_port.h"
#include "sim/trace_environment.h"
#include "tools/exit_status.h"
#include "tools/host.h"
#include "tools/posix/system_sensors.h"

namespace fpsensor::tool {
namespace {

// The library keeps its settings path in a 128-byte buffer, with a separator, its file name and
// a terminator after the directory; a longer directory silently loses the settings.
constexpr std::size_t kMaxSettingsDirectory = 115;

// The per-user place for the simulated sensor's settings: the library's own directory is
// machine-wide and needs root.
std::string UserSettingsDirectory() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') {
    return std::string(state) + "/fpsensor";
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    return std::string(home) + "/.local/state/fpsensor";
  }
  return {};
}

std::atomic<bool> g_interrupted{false};

extern "C" void OnInterrupt(int /*signal*/) {
  g_interrupted.store(true);
}

// Receives the monitor's messages on its thread and hands them to the waiting one.
class Inbox final : public SensorMessageTarget {
 public:
  void Post(std::uint32_t message, std::uintptr_t first, std::intptr_t second) override {
    if (message != kFingerMessage) {
      return;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    // The message carries the record's address as an integer.
    const auto* info =
        reinterpret_cast<const SensorInfoEx*>(second);  // NOLINT(performance-no-int-to-ptr)
    messages_.push_back({first != 0, info});
    arrived_.notify_all();
  }

  struct Message {
    bool on;
    const SensorInfoEx* info;
  };

  // The next message, or false once the deadline passed or the user interrupted.
  bool Next(std::chrono::steady_clock::time_point deadline, bool bounded, Message* out) {
    std::unique_lock<std::mutex> hold(mutex_);
    while (messages_.empty()) {
      if (g_interrupted.load() || (bounded && std::chrono::steady_clock::now() >= deadline)) {
        return false;
      }
      // A signal cannot notify the condition, so look at the flag now and then.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      if (bounded && deadline < until) {
        until = deadline;
      }
      arrived_.wait_until(hold, until);
    }
    *out = messages_.front();
    messages_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Message> messages_;
};

// A trace that was refused, or a recording that could not start, ends the command now: the
// library has said why on stderr.
bool TraceUsable(const sim::EnvironmentSimulatorStatus& status, HostError* error) {
  if (!status.traceError.empty()) {
    *error = {"cannot replay " + status.trace, kExitData};
    return false;
  }
  if (!status.recordError.empty()) {
    *error = {"cannot record into " + status.record, kExitIo};
    return false;
  }
  return true;
}

}  // namespace

struct Host::State {
  bool simulator = false;  // a simulator, a replay or a recording was started
};

Host::~Host() {
  if (state_ != nullptr && state_->simulator) {
    sim::StopEnvironmentSimulator();
  }
  delete state_;
}

bool Host::Start(const HostOptions& options, HostError* error) {
  // Recorded frames are only ever the simulated sensor's, and a simulator the user asked for in
  // the environment wins; --settings-dir and --sim-finger alone do not stop the tool from using
  // an attached sensor.
  // A trace given here is asked for as any host asks for one, through the variables.
  if (!options.replay.empty()) {
    setenv(sim::kSimulatorVariable, ("trace:" + options.replay).c_str(), 1);
    setenv(sim::kReplayTimingVariable, options.replayFast ? "fast" : "recorded", 1);
  }
  if (!options.record.empty()) {
    setenv(sim::kRecordVariable, options.record.c_str(), 1);
  }
  const char* chosen = std::getenv(sim::kSimulatorVariable);
  const bool simulatorAsked =
      chosen != nullptr && chosen[0] != '\0' && std::string_view(chosen) != "0";
  const bool replaying = simulatorAsked && sim::IsTraceChoice(chosen);
  bool real = false;
  if (replaying) {
    std::fprintf(stderr, "fpsensor: answering from the trace %s\n",
                 chosen + sim::kTraceChoicePrefix.size());
  } else if (!options.simulate) {
    if (options.frames.empty() && !simulatorAsked) {
      real = AnnounceSystemSensors(error);
      if (!real && !error->message.empty()) {
        return false;
      }
    }
    if (!real) {
      std::fprintf(stderr, "fpsensor: %susing the built-in simulated sensor\n",
                   options.frames.empty() && !simulatorAsked ? "no sensor attached: " : "");
    }
  }
  std::string settings =
      options.settingsDir.empty() ? UserSettingsDirectory() : options.settingsDir;
  if (!settings.empty()) {
    if (settings.size() > kMaxSettingsDirectory) {
      *error = {"settings directory longer than 115 characters: " + settings, kExitUsage};
      return false;
    }
    std::error_code failed;
    std::filesystem::create_directories(settings, failed);
    if (failed) {
      *error = {"cannot create the settings directory " + settings + ": " + failed.message(),
                kExitIo};
      return false;
    }
    platform::SetSettingsDirectoryOverride(settings);
  }

  state_ = new State;
  if (real) {
    // The library's own port drives the attached sensors, recorded when asked.
    const sim::EnvironmentSimulatorStatus& status = sim::StartEnvironmentSimulator();
    state_->simulator = !status.record.empty();
    return TraceUsable(status, error);
  }
  // The simulated sensor is asked for as any host asks for it. The frames given here win; else
  // a choice already in the environment is kept, and without one the finger is shown.
  if (!options.frames.empty()) {
    setenv(sim::kSimulatorVariable, options.frames.c_str(), 1);
  } else if (chosen == nullptr || chosen[0] == '\0' || std::string_view(chosen) == "0") {
    setenv(sim::kSimulatorVariable, "1", 1);
  }
  if (options.simulation) {
    setenv(sim::kSimulatorFingerVariable, options.fingerOn ? "on" : "off", 1);
  }
  const sim::EnvironmentSimulatorStatus& status = sim::StartEnvironmentSimulator();
  state_->simulator = status.active || !status.record.empty();
  if (!TraceUsable(status, error)) {
    return false;
  }
  for (const std::string& skipped : status.skipped) {
    std::fprintf(stderr, "fpsensor: left out %s: not %zu bytes\n", skipped.c_str(), kRawFrameSize);
  }
  if (!status.frames.empty()) {
    // Looked at here, so an unusable directory fails now rather than as "device not found".
    if (status.unreadable) {
      *error = {"cannot read the frames in " + status.frames, kExitIo};
      return false;
    }
    if (status.frameCount == 0) {
      *error = {"no frame files of " + std::to_string(kRawFrameSize) + " bytes in " + status.frames,
                kExitUsage};
      return false;
    }
  }
  return true;
}

std::int32_t Host::Create(ISensor** sensor) {
  return CreateISensor(0, sensor);
}

void Host::Destroy(ISensor* sensor) {
  DestroyISensor(sensor);
}

std::int32_t RunMonitor(ISensor& sensor, std::uint32_t seconds, std::uint32_t count,
                        const FingerReport& report) {
  Inbox inbox;
  SensorWindowTarget window{&inbox, nullptr};
  const std::int32_t started = sensor.MonitorFinger(1, &window, 0);
  if (started != kResultOk) {
    return started;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint32_t seen = 0;
  Inbox::Message message{};
  while ((count == 0 || seen < count) && inbox.Next(deadline, seconds != 0, &message)) {
    report(message.on, message.info);
    ++seen;
  }
  // Stopped before the inbox goes: the monitor's thread posts to it.
  sensor.MonitorFinger(0, nullptr, 0);
  return kResultOk;
}

void CatchInterrupts() {
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  action.sa_flags = SA_RESTART;  // the commands poll the flag; nothing waits for EINTR
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() {
  return g_interrupted.load();
}

void InterruptsHandled() {}

bool IsTerminal(int stream) {
  return isatty(stream) != 0;
}

}  // namespace fpsensor::tool
