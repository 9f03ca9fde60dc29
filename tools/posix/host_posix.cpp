// Linux: the tool links the library and the simulator. It drives the attached sensors through
// the library's own port when there are some, else (or when asked to) the simulated sensor,
// attached at index 0.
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
#include "sim/sim_driver_port.h"
#include "tools/exit_status.h"
#include "tools/host.h"
#include "tools/posix/system_sensors.h"

namespace fpsensor::tool {
namespace {

constexpr int kSimulatedIndex = 0;
// What the simulated sensor keeps as its stored text (string type 2), so list and info show it.
constexpr char kSimulatedName[] = "SIMULATED";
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

void SetStoredName(sim::SimModel& model) {
  std::uint8_t* block = model.State(kSimulatedIndex).strings[2];
  for (std::size_t i = 0; kSimulatedName[i] != '\0'; ++i) {
    block[2 + 2 * i] = static_cast<std::uint8_t>(kSimulatedName[i]);
    block[3 + 2 * i] = 0;
  }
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

}  // namespace

struct Host::State {
  std::unique_ptr<sim::ScopedSimulator> simulator;
};

Host::~Host() {
  delete state_;
}

bool Host::Start(const HostOptions& options, HostError* error) {
  // Recorded frames are only ever the simulated sensor's; --settings-dir and --sim-finger alone
  // do not stop the tool from using an attached sensor.
  bool real = false;
  if (!options.simulate) {
    if (options.frames.empty()) {
      real = AnnounceSystemSensors(error);
      if (!real && !error->message.empty()) {
        return false;
      }
    }
    if (!real) {
      std::fprintf(stderr, "fpsensor: %susing the built-in simulated sensor\n",
                   options.frames.empty() ? "no sensor attached: " : "");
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
    return true;  // the library's own port drives the attached sensors
  }
  state_->simulator = std::make_unique<sim::ScopedSimulator>();
  sim::ScopedSimulator& simulator = *state_->simulator;
  if (options.frames.empty()) {
    simulator.PlugFinger(kSimulatedIndex, options.fingerOn);
  } else {
    // Looked at first, so the user hears which files were left out and an unusable directory
    // fails here rather than as a black image later.
    sim::RecordedFrames probe;
    const sim::FrameFileStatus status = probe.LoadDirectory(options.frames);
    for (const std::string& skipped : probe.Skipped()) {
      std::fprintf(stderr, "fpsensor: left out %s: not %zu bytes\n", skipped.c_str(),
                   kRawFrameSize);
    }
    if (status == sim::FrameFileStatus::kUnreadable) {
      *error = {"cannot read the frames in " + options.frames, kExitIo};
      return false;
    }
    if (probe.Count() == 0) {
      *error = {
          "no frame files of " + std::to_string(kRawFrameSize) + " bytes in " + options.frames,
          kExitUsage};
      return false;
    }
    simulator.PlugRecorded(kSimulatedIndex, options.frames);
    simulator.With(
        [&](sim::SimModel& model) { model.SetFinger(kSimulatedIndex, options.fingerOn); });
  }
  simulator.With([](sim::SimModel& model) { SetStoredName(model); });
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
  g_interrupted.store(false);
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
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
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  return kResultOk;
}

bool IsTerminal(int stream) {
  return isatty(stream) != 0;
}

}  // namespace fpsensor::tool
