// How fpsim reaches the simulated sensor: on Windows the simulated driver's control device
// (fpsim_win32.cpp, which also has the service manager), on Linux the control socket of a host
// that runs the simulator (fpsim_posix.cpp). The commands themselves (fpsim_tool.cpp) are the
// same on both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace fpsensor::sim::control {

inline constexpr int kUsage = 64;
inline constexpr int kFailed = 1;

// What the platform adds to the usage text.
extern const char kChannelUsageText[];

// The system's words for a Win32 error value that the control records answer (empty when it
// has none).
std::string ErrorText(std::uint32_t error);
// Prints "fpsim: WHAT: error N: TEXT" and returns kFailed.
int Fail(const char* what, std::uint32_t error);

// Takes the platform's options that choose the channel (Linux: --socket PATH, --pid PID) from
// before the command, leaving argv[1] the command. False with *why set for a bad one.
bool TakeChannelOptions(int& argc, char**& argv, std::string* why);

// The service manager; on Linux each says there is none and fails.
int InstallDriver(const char* sysPath);
int RemoveDriver();

class ControlDevice {
 public:
  ControlDevice();
  ~ControlDevice();
  ControlDevice(const ControlDevice&) = delete;
  ControlDevice& operator=(const ControlDevice&) = delete;

  bool Open() const;
  // Says why it did not open, and what to do; returns kFailed.
  int SayWhyNotOpen() const;
  // One record; false when refused, LastError() then saying why.
  bool Send(std::uint32_t code, const void* in, std::uint32_t inSize, void* out = nullptr,
            std::uint32_t outSize = 0, std::uint32_t* returned = nullptr) const;
  std::uint32_t LastError() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fpsensor::sim::control
