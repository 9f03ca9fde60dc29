// How the tool reaches the library on this platform: on Windows it loads fpsensor.dll like any
// host; on Linux, where no driver exists, it links the library and stands up the simulated
// sensor. Also the platform's way of receiving the finger monitor's messages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "fpsensor.h"

namespace fpsensor::tool {

// The common options that choose and shape the sensor.
struct HostOptions {
  bool simulate = false;    // --simulate given
  bool simulation = false;  // any --sim-* or --settings-dir given
  bool fingerOn = true;     // --sim-finger
  std::string frames;       // --sim-frames
  std::string settingsDir;  // --settings-dir
  std::string record;       // --record: the trace file to write
  std::string replay;       // --replay: the trace file to answer from
  bool replayFast = false;  // --replay-fast
};

// What Start reports when it fails: a message and the exit status to leave with.
struct HostError {
  std::string message;
  int status = 0;
};

class Host {
 public:
  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  // Prepares the library (and the simulated sensor where there is one). Notes for the user go
  // to stderr. False with *error filled when the tool cannot go on.
  bool Start(const HostOptions& options, HostError* error);

  // The library's two entry points.
  std::int32_t Create(ISensor** sensor);
  void Destroy(ISensor* sensor);

 private:
  struct State;
  State* state_ = nullptr;
};

// One finger monitor message: finger now on or off, and the record the message points at.
using FingerReport = std::function<void(bool on, const SensorInfoEx* info)>;

// Runs the sensor's finger monitor, reporting each message on the calling thread, until
// `seconds` have passed (0: no limit), `count` messages have come (0: no limit) or the user
// interrupts (see Interrupted). Returns MonitorFinger's result when the monitor does not start,
// else 0.
std::int32_t RunMonitor(ISensor& sensor, std::uint32_t seconds, std::uint32_t count,
                        const FingerReport& report);

// From now on Ctrl-C, SIGTERM and (Windows) the console's closing set a flag instead of ending
// the process, so the command stops at its next step and the sensor is destroyed normally.
void CatchInterrupts();
// Whether one of them came.
bool Interrupted();
// The sensor is destroyed: a console that is closing may end the process now.
void InterruptsHandled();

// True when the stream (stdout 1, stderr 2) is a terminal.
bool IsTerminal(int stream);

}  // namespace fpsensor::tool
