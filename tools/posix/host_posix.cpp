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
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/profile.h"
#include "sim/environment_simulator.h"
#include "sim/sim_driver_port.h"
#include "tools/exit_status.h"
#include "tools/host.h"
#include "tools/posix/system_sensors.h"

namespace fpsensor::tool {
namespace {

// The library keeps its settings path in a 128-byte buffer, with a separator, its file name and
// a terminator after the directory; a longer directory cannot hold the settings.
constexpr std::size_t kMaxSettingsDirectory = 115;

// Where the library, and so every host, keeps its settings.
constexpr char kSettingsDirectoryVariable[] = "FPSENSOR_SETTINGS_DIR";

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

}  // namespace

struct Host::State {
  bool simulator = false;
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
  const char* chosen = std::getenv(sim::kSimulatorVariable);
  const bool simulatorAsked =
      chosen != nullptr && chosen[0] != '\0' && std::string_view(chosen) != "0";
  bool real = false;
  if (!options.simulate) {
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
  // The options only set the variable the library reads, so a host started from here, or later
  // with the same variable, finds the same settings.
  std::string settings =
      options.machine ? platform::MachineSettingsDirectory() : options.settingsDir;
  if (!settings.empty()) {
    std::error_code failed;
    const std::filesystem::path absolute = std::filesystem::absolute(settings, failed);
    if (!failed) {
      settings = absolute.string();  // the same place after a host changes directory
    }
    if (settings.size() > kMaxSettingsDirectory) {
      *error = {"settings directory longer than 115 characters: " + settings, kExitUsage};
      return false;
    }
    setenv(kSettingsDirectoryVariable, settings.c_str(), 1);
  }

  state_ = new State;
  if (real) {
    return true;  // the library's own port drives the attached sensors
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
  state_->simulator = status.active;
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

std::string SettingsFileName() {
  const std::string directory = platform::SettingsDirectory();
  return directory.empty() ? directory : directory + platform::kPathSeparator + "tarnelm.ini";
}

std::string SystemErrorText(std::uint32_t error) {
  return std::strerror(static_cast<int>(error));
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
