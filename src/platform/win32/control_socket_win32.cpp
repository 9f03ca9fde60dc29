// Windows hosts have no control socket: the simulated driver's control device takes the
// simulator's records there.
#include "platform/control_socket.h"

namespace fpsensor::platform {

std::unique_ptr<ControlServer> StartControlServer(const std::string& /*path*/,
                                                  ControlLimits /*limits*/,
                                                  ControlHandler& /*handler*/, std::string* error) {
  *error = "no control socket on Windows";
  return nullptr;
}

ControlAnswer SendControlRequest(const std::string& /*path*/, std::uint32_t /*code*/,
                                 const void* /*input*/, std::uint32_t /*inputSize*/,
                                 void* /*output*/, std::uint32_t /*outputSize*/,
                                 bool /*outputIsInput*/, std::uint32_t /*timeoutMs*/) {
  return ControlAnswer{};
}

std::string RuntimeDirectory() {
  return {};
}

std::string ProcessName() {
  return "host";
}

std::uint32_t ProcessId() {
  return 0;
}

std::vector<std::string> SocketsIn(const std::string& /*directory*/,
                                   const std::string& /*prefix*/) {
  return {};
}

}  // namespace fpsensor::platform
