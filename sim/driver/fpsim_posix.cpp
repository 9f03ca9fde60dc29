// fpsim on Linux: the control socket of a host that runs the simulated sensor. The records and
// their answers are the driver's; the socket is found by option, by variable, or as the one
// host's socket that answers in the user's runtime directory.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/control_socket.h"
#include "sim/driver/control_codes.h"
#include "sim/driver/fpsim_channel.h"
#include "usb/driver_contract.h"

namespace fpsensor::sim::control {
namespace {

// What a request that never reached the handler reports, as Win32 values.
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorTimeout = 1460;
constexpr std::uint32_t kAnswerMs = 5000;

// Filled by TakeChannelOptions and read by the ControlDevice constructor, so the options have to
// be taken before a device is made. Empty means not given.
std::string g_socket;  // --socket
std::string g_pid;     // --pid

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Asks about index 0 and looks only at whether an answer came, not at its error value or at q, so
// a host with nothing attached there still counts as live.
bool Answers(const std::string& path) {
  const IndexRecord which{0};
  QueryRecord q{};
  return platform::SendControlRequest(path, IoctlSimQuery, &which, sizeof which, &q, sizeof q,
                                      false, kAnswerMs)
             .status == platform::ControlSendStatus::kAnswered;
}

}  // namespace

const char kChannelUsageText[] =
    "On Linux fpsim sends the commands to a running host that uses the simulated sensor\n"
    "(FPSENSOR_SIMULATOR=1 or fpsensor --simulate), through the host's control socket:\n"
    "  fpsim [--socket PATH | --pid PID] COMMAND ...\n"
    "  --socket PATH              that socket (default: FPSENSOR_SIMULATOR_SOCKET, else the one\n"
    "                             host's socket in $XDG_RUNTIME_DIR)\n"
    "  --pid PID                  the socket of the host with that process id\n";

// strerror cannot serve here, since the numbers are Win32 values and errno uses the same numbers
// for other things: 5 is access denied in Win32 and EIO on Linux.
std::string ErrorText(std::uint32_t error) {
  struct Text {
    std::uint32_t error;
    const char* text;
  };
  static const Text kTexts[] = {
      {1, "Incorrect function."},
      {kErrorFileNotFound, "The system cannot find the file specified."},
      {kErrorAccessDenied, "Access is denied."},
      {kErrorGenFailure, "A device attached to the system is not functioning."},
      {kErrorInvalidParameter, "The parameter is incorrect."},
      {kErrorBusy, "The requested resource is in use."},
      {kErrorDeviceNotConnected, "The device is not connected."},
      {1450, "Insufficient system resources exist to complete the requested service."},
      {kErrorTimeout, "This operation returned because the timeout period expired."},
  };
  for (const Text& t : kTexts) {
    if (t.error == error) {
      return t.text;
    }
  }
  return {};
}

// Each round drops one option and its value by moving the program name up to the slot before the
// rest. For fpsim --pid 42 state 0, argc goes from 5 to 3 and argv then reads fpsim, state, 0. A
// repeated option keeps its last value.
bool TakeChannelOptions(int& argc, char**& argv, std::string* why) {
  while (argc >= 2 &&
         (std::strcmp(argv[1], "--socket") == 0 || std::strcmp(argv[1], "--pid") == 0)) {
    // An empty value is refused like a missing one, because the constructor takes an empty
    // g_socket or g_pid as not given.
    if (argc < 3 || argv[2][0] == '\0') {
      *why = std::string(argv[1]) + " needs a value";
      return false;
    }
    (std::strcmp(argv[1], "--socket") == 0 ? g_socket : g_pid) = argv[2];
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  return true;
}

int InstallDriver(const char* /*sysPath*/) {
  std::fprintf(stderr,
               "fpsim: install: there is no driver to install on Linux; a host that runs "
               "the simulated sensor takes the commands\n");
  return kUsage;
}

int RemoveDriver() {
  return InstallDriver(nullptr);
}

// The constructor sets either path or whyNot; an empty path is what Open reports as not open.
// lastError is mutable because Send is const yet records its result.
struct ControlDevice::Impl {
  std::string path;
  std::string whyNot;
  mutable std::uint32_t lastError = 0;
};

// Tries the sources in a fixed order: --socket, --pid, the variable, then the search. The first
// three take a path without asking whether anything listens there, so a dead socket shows up only
// in Send.
ControlDevice::ControlDevice() : impl_(std::make_unique<Impl>()) {
  if (!g_socket.empty()) {
    impl_->path = g_socket;
    return;
  }
  const std::string runtime = platform::RuntimeDirectory();
  if (!g_pid.empty()) {
    for (const std::string& path : platform::SocketsIn(runtime, kSocketPrefix)) {
      // The dash keeps a shorter process id from matching the end of a longer one: 23 must not
      // select the socket of 123.
      if (EndsWith(path, "-" + g_pid + kSocketSuffix)) {
        impl_->path = path;
        return;
      }
    }
    impl_->whyNot = "no host socket of process " + g_pid + " in " +
                    (runtime.empty() ? std::string("$XDG_RUNTIME_DIR (not set)") : runtime);
    return;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): a single-threaded program
  const char* chosen = std::getenv(kSocketVariable);
  // Empty and off count as not set, and the search below goes on.
  if (chosen != nullptr && chosen[0] != '\0' && std::strcmp(chosen, "off") != 0) {
    impl_->path = chosen;
    return;
  }
  if (runtime.empty()) {
    impl_->whyNot =
        std::string("XDG_RUNTIME_DIR is not set: give --socket PATH or ") + kSocketVariable;
    return;
  }
  std::vector<std::string> live;
  for (const std::string& path : platform::SocketsIn(runtime, kSocketPrefix)) {
    if (Answers(path)) {
      live.push_back(path);
    }
  }
  if (live.size() == 1) {
    impl_->path = live.front();
    return;
  }
  if (live.empty()) {
    impl_->whyNot = "no host with the simulated sensor answers in " + runtime +
                    " (start one with FPSENSOR_SIMULATOR=1, or give --socket PATH)";
    return;
  }
  impl_->whyNot = "several hosts answer; choose one with --pid PID or --socket PATH:";
  for (const std::string& path : live) {
    impl_->whyNot += "\n  " + path;
  }
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
ControlDevice::~ControlDevice() = default;

bool ControlDevice::Open() const {
  return !impl_->path.empty();
}

int ControlDevice::SayWhyNotOpen() const {
  std::fprintf(stderr, "fpsim: %s\n", impl_->whyNot.c_str());
  return kFailed;
}

// Only an answered request carries an error value from the other side; the other outcomes are
// turned into Win32 values here, so callers can hand LastError to Fail either way.
bool ControlDevice::Send(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                         std::uint32_t outSize, std::uint32_t* returned) const {
  // A direct-in record carries its data in the output buffer, as DeviceIoControl sends it.
  const bool outputIsInput = (code & 3) == kMethodInDirect;
  const platform::ControlAnswer answer = platform::SendControlRequest(
      impl_->path, code, in, inSize, out, outSize, outputIsInput, kAnswerMs);
  if (returned != nullptr) {
    *returned = answer.returned;
  }
  switch (answer.status) {
    case platform::ControlSendStatus::kAnswered:
      impl_->lastError = answer.error;
      return answer.error == 0;
    case platform::ControlSendStatus::kNoServer:
      // Printed here because the socket path and the system's reason would be lost in the Win32
      // value that the caller reports next.
      std::fprintf(stderr, "fpsim: nothing listens on %s: %s\n", impl_->path.c_str(),
                   std::strerror(answer.systemError));
      impl_->lastError = kErrorFileNotFound;
      return false;
    case platform::ControlSendStatus::kRefused:
      impl_->lastError = kErrorAccessDenied;
      return false;
    default:
      impl_->lastError = kErrorTimeout;
      return false;
  }
}

std::uint32_t ControlDevice::LastError() const {
  return impl_->lastError;
}

}  // namespace fpsensor::sim::control
