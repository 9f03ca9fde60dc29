// How the tool reaches the library on this platform, as any host does: on Windows it loads
// fpsensor.dll; on Linux it is linked with libfpsensor.so. Also the platform's way of receiving
// the finger monitor's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fpsensor.h"

namespace fpsensor::tool {

// The variables by which any host asks the library for its simulated sensor, a replay or a
// recording (docs/host-guide.md). The library reads them when it is loaded.
inline constexpr char kSimulatorVariable[] = "FPSENSOR_SIMULATOR";
inline constexpr char kSimulatorFingerVariable[] = "FPSENSOR_SIMULATOR_FINGER";
inline constexpr char kReplayTimingVariable[] = "FPSENSOR_REPLAY_TIMING";
inline constexpr char kRecordVariable[] = "FPSENSOR_RECORD";
inline constexpr char kTraceChoicePrefix[] = "trace:";
// One raw frame, the size of every file the simulated sensor replays.
inline constexpr std::size_t kRawFrameBytes = 121344;

// The common options that choose and shape the sensor.
struct HostOptions {
  bool simulate = false;         // --simulate, or a --sim-* option, given
  std::optional<bool> fingerOn;  // --sim-finger
  std::string frames;            // --sim-frames
  std::string settingsDir;       // --settings-dir
  std::string record;            // --record: the trace file to write
  std::string replay;            // --replay: the trace file to answer from
  bool replayFast = false;       // --replay-fast
  char** commandLine = nullptr;  // main's argv: Linux runs it again to ask for the simulator
  bool machine = false;          // --system: the machine-wide settings
};

// What to ask the library for, from the options and the variables as they are now.
struct SimulatorRequest {
  bool simulated = false;        // the library is to use the simulated sensor or a replay
  bool fromEnvironment = false;  // only because the environment already asks for it
  std::string choice;            // the value FPSENSOR_SIMULATOR needs for that
  std::string frames;            // the directory of recorded frames in it; empty for none
  std::string trace;             // the trace it replays; empty for none
  std::string record;            // the trace file the library is to record into; empty for none
  // The variables to set, name and value, because as they are they do not say all of that yet.
  std::vector<std::pair<std::string, std::string>> changes;
};
using VariableLookup = std::function<std::optional<std::string>(const char* name)>;
SimulatorRequest ChooseSimulator(const HostOptions& options, const VariableLookup& variable);

// What Start reports when it fails: a message and the exit status to leave with.
struct HostError {
  std::string message;
  int status = 0;
};

// Looks at a directory of recorded frames as the simulated sensor will load it, noting on stderr
// each file it leaves out. False with *error filled when it cannot be read or holds no frame.
bool CheckFrameDirectory(const std::string& directory, HostError* error);

// What fails the command before the library is loaded or the program runs again, with its own
// status rather than later as "device not found": a trace the format refuses (65), a recording
// file that cannot be written (74). False with *error filled.
bool CheckSimulatorRequest(const SimulatorRequest& request, HostError* error);
// Once the library is asked: says on stderr what stands in for the device, and checks the
// frame directory (CheckFrameDirectory). False with *error filled.
bool AnnounceSimulator(const SimulatorRequest& request, HostError* error);

class Host {
 public:
  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  // Prepares the library, asking it for the simulated sensor, a replay or a recording through
  // the variables when the options do; the library decides that when it is loaded, so on
  // Linux, where it is loaded before main, this runs the program again with the variables set
  // and does not return. Notes for the user go to stderr. False with *error filled when the
  // tool cannot go on.
  bool Start(const HostOptions& options, HostError* error);

  // The library's two entry points.
  std::int32_t Create(ISensor** sensor);
  void Destroy(ISensor* sensor);

  // What the library was asked for, once Start returned true.
  const SimulatorRequest& Simulator() const { return simulator_; }

 private:
  struct State;
  State* state_ = nullptr;
  SimulatorRequest simulator_;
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

// The library's settings file, for messages: on Windows in the Windows directory, on Linux in
// the directory the library finds in the environment; empty when there is none.
std::string SettingsFileName();
// The system's words for an error the library reports: errno on Linux, GetLastError() on
// Windows.
std::string SystemErrorText(std::uint32_t error);

// True when the stream (stdout 1, stderr 2) is a terminal.
bool IsTerminal(int stream);

// Whether every argument reached the program as the user typed it. On Windows the console hands
// them over in the ANSI code page, with look-alikes for the characters it cannot hold ("a" for
// an alpha), which would be stored or used as file names unnoticed. False with *error filled.
bool ArgumentsIntact(HostError* error);

// The library this program uses: its version as the file records it (the Windows DLL's version
// resource, the Linux library's file name) and the file's path. False with *error filled when
// it cannot be told.
struct LibraryFile {
  std::string version;
  std::string path;
};
bool FindLibrary(LibraryFile* library, HostError* error);

}  // namespace fpsensor::tool
