// Linux: the tool is linked with libfpsensor.so, like any host. The library looks at
// FPSENSOR_SIMULATOR (and FPSENSOR_RECORD) when it is loaded, before main; a simulated sensor, a
// replay or a recording asked for on the command line is therefore asked for by running the
// program again with the variables set. Without one,
// the tool says which attached sensor is which device node before the library opens them.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/profile.h"
#include "tools/exit_status.h"
#include "tools/host.h"
#include "tools/posix/system_sensors.h"

namespace fpsensor::tool {
namespace {

namespace fs = std::filesystem;

// The variable that tells the library its settings directory.
constexpr char kSettingsVariable[] = "FPSENSOR_SETTINGS_DIR";

// The library keeps its settings path in a 128-byte buffer, with a separator, its file name and
// a terminator after the directory; a longer directory cannot hold the settings.
constexpr std::size_t kMaxSettingsDirectory = 115;

std::optional<std::string> Variable(const char* name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the program has no other thread yet
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// --settings-dir, or --system's machine-wide directory, given to the library through its variable,
// made absolute (the library reads it again after the working directory may have changed).
// Without either the library finds its home in the environment, as for any host, and makes the
// directory on its first save.
bool UseSettingsDirectory(const HostOptions& options, HostError* error) {
  const std::string given =
      options.machine ? platform::MachineSettingsDirectory() : options.settingsDir;
  if (given.empty()) {
    return true;
  }
  std::error_code failed;
  const std::string directory = fs::absolute(given, failed).string();
  if (failed) {
    *error = {"cannot use the settings directory " + given + ": " + failed.message(), kExitIo};
    return false;
  }
  if (directory.size() > kMaxSettingsDirectory) {
    *error = {"settings directory longer than 115 characters: " + directory, kExitUsage};
    return false;
  }
  if (setenv(kSettingsVariable, directory.c_str(), 1) != 0) {
    *error = {std::string("cannot set ") + kSettingsVariable + ": " + std::strerror(errno),
              kExitUnavailable};
    return false;
  }
  return true;
}

// Runs this program again, same arguments, with the variables set as asked. Returns only when
// it could not.
bool RunAgain(char** commandLine, const SimulatorRequest& request, HostError* error) {
  bool set = true;
  for (const auto& [name, value] : request.changes) {
    set = set && setenv(name.c_str(), value.c_str(), 1) == 0;
  }
  if (set && commandLine != nullptr) {
    std::fflush(nullptr);
    execv("/proc/self/exe", commandLine);
  }
  *error = {std::string("cannot start again with the variables for the library: ") +
                (commandLine != nullptr ? std::strerror(errno) : "no command line"),
            kExitUnavailable};
  return false;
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

struct Host::State {};  // nothing beyond the linked library

Host::~Host() {
  delete state_;
}

bool Host::Start(const HostOptions& options, HostError* error) {
  simulator_ = ChooseSimulator(options, Variable);
  if (!CheckSimulatorRequest(simulator_, error)) {
    return false;
  }
  if (!simulator_.changes.empty()) {
    return RunAgain(options.commandLine, simulator_, error);
  }
  if (!AnnounceSimulator(simulator_, error)) {
    return false;
  }
  if (!simulator_.simulated && !AnnounceSystemSensors(error) && !error->message.empty()) {
    return false;
  }
  return UseSettingsDirectory(options, error);
}

std::int32_t Host::Create(ISensor** sensor) {
  return CreateISensor(0, sensor);
}

void Host::Destroy(ISensor* sensor) {
  DestroyISensor(sensor);
}

// The library reads the same directory: the variable set above, else the home it finds.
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

bool ArgumentsIntact(HostError* /*error*/) {
  return true;  // the bytes as given; text that is not valid in the locale is refused where used
}

bool FindLibrary(LibraryFile* library, HostError* error) {
  Dl_info found = {};
  // The file that holds the library's entry point is the library this program runs with.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dladdr takes any address
  if (dladdr(reinterpret_cast<void*>(&CreateISensor), &found) == 0 || found.dli_fname == nullptr) {
    *error = {"cannot tell which libfpsensor.so this program runs with", kExitUnavailable};
    return false;
  }
  // The loader names it by its SONAME link; the file it points to carries the whole version.
  std::error_code failed;
  const fs::path real = fs::canonical(found.dli_fname, failed);
  library->path = failed ? std::string(found.dli_fname) : real.string();
  const std::string name = fs::path(library->path).filename().string();
  const std::string::size_type at = name.find(".so.");
  library->version = at != std::string::npos ? name.substr(at + 4) : "unknown";
  return true;
}

}  // namespace fpsensor::tool
