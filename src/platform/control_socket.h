// A local control channel between processes of one user (POSIX only): a host that runs the
// simulated sensor listens on a Unix socket, and a control tool sends it one request at a time,
// in the shape of a device-control call: a code, input bytes, an output buffer (whose bytes may
// travel in too), and back an error value and the bytes answered.
//
// Everything that arrives is hostile: the server reads fixed-size headers, refuses sizes beyond
// its limits, bounds every read and write by a time-out, serves only peers of its own user, and
// closes each connection after one request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fpsensor::platform {

// Serves the requests on the server's own thread, one at a time. Returns 0 or an error value
// (a Win32 one, as the driver's control device gives) and sets *returned to the bytes of output
// to send back (at most outputSize).
class ControlHandler {
 public:
  virtual std::uint32_t HandleControl(std::uint32_t code, const std::uint8_t* input,
                                      std::uint32_t inputSize, std::uint8_t* output,
                                      std::uint32_t outputSize, std::uint32_t* returned) = 0;

 protected:
  ~ControlHandler() = default;
};

struct ControlLimits {
  std::uint32_t maxInput = 0;      // bytes of input a request may carry
  std::uint32_t maxOutput = 0;     // bytes of output buffer a request may ask for (or send in)
  std::uint32_t requestMs = 2000;  // what one request may take, header to answer
};

// Listens until destroyed; destruction stops the thread and removes the socket file.
class ControlServer {
 public:
  virtual ~ControlServer() = default;
  virtual const std::string& Path() const = 0;
};

// Binds a socket at `path` (mode 0600; a stale socket of this user there is replaced, anything
// else is left alone and refused) and serves it on a thread of its own. nullptr with *error set
// when it cannot.
std::unique_ptr<ControlServer> StartControlServer(const std::string& path, ControlLimits limits,
                                                  ControlHandler& handler, std::string* error);

// What a client learns besides the handler's answer.
enum class ControlSendStatus : std::uint8_t {
  kAnswered = 0,      // the server answered; see the error value
  kNoServer = 1,      // nothing listens at the path (or the path is not a socket)
  kRefused = 2,       // the server closed the connection without an answer (a size beyond its
                      // limits, or another user)
  kBrokenAnswer = 3,  // the answer was cut short or malformed, or it timed out
};

struct ControlAnswer {
  ControlSendStatus status = ControlSendStatus::kNoServer;
  std::uint32_t error = 0;     // the handler's error value when answered
  std::uint32_t returned = 0;  // output bytes received
  int systemError = 0;         // errno of a failed connect, send or receive
};

// Sends one request and waits up to timeoutMs for its answer. With outputIsInput the output
// buffer's bytes are sent too (as a direct-in device-control call carries its data there).
ControlAnswer SendControlRequest(const std::string& path, std::uint32_t code, const void* input,
                                 std::uint32_t inputSize, void* output, std::uint32_t outputSize,
                                 bool outputIsInput, std::uint32_t timeoutMs);

// The runtime directory of the user ($XDG_RUNTIME_DIR), empty when unset or not an absolute
// path.
std::string RuntimeDirectory();
// The program's file name (made safe, at most 32 characters) and this process's id, for
// naming its socket.
std::string ProcessName();
std::uint32_t ProcessId();
// The socket files in `directory` whose names begin with `prefix`, in name order.
std::vector<std::string> SocketsIn(const std::string& directory, const std::string& prefix);

}  // namespace fpsensor::platform
