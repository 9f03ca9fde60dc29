// The simulated sensor that any host gets by setting an environment variable before it creates
// its first sensor object:
//   FPSENSOR_SIMULATOR=1      one simulated sensor at index 0 showing the synthetic finger;
//   FPSENSOR_SIMULATOR=DIR    one simulated sensor at index 0 replaying the raw frames in DIR;
//   FPSENSOR_SIMULATOR=trace:FILE   the devices of a recorded trace (sim/trace_environment.h);
//   unset, empty or 0         nothing changes: the system's driver.
// FPSENSOR_SIMULATOR_FINGER=off starts the simulated sensor with no finger on it.
// The simulated sensor takes as long as a full-speed device (about 1 ms a control transfer,
// 100 ms a frame); FPSENSOR_SIMULATOR_PACING=off makes it answer at once.
// On Linux the host then takes the simulator's control records (those of \\.\FPSIM, as the
// fpsim tool sends them) on a Unix socket of mode 0600 that only its own user may use: the path
// in FPSENSOR_SIMULATOR_SOCKET, else $XDG_RUNTIME_DIR/fpsensor-sim-NAME-PID.sock after the
// process; FPSENSOR_SIMULATOR_SOCKET=off opens none.
#pragma once

#include <string>
#include <vector>

namespace fpsensor::sim {

inline constexpr char kSimulatorVariable[] = "FPSENSOR_SIMULATOR";
inline constexpr char kSimulatorFingerVariable[] = "FPSENSOR_SIMULATOR_FINGER";
inline constexpr char kSimulatorPacingVariable[] = "FPSENSOR_SIMULATOR_PACING";
// What the simulated sensor keeps as its stored text (string type 2), so a host sees it.
inline constexpr char kSimulatedName[] = "SIMULATED";

struct EnvironmentSimulatorStatus {
  bool active = false;               // a simulator is installed
  std::string frames;                // the directory replayed, empty for the synthetic finger
  std::size_t frameCount = 0;        // the usable frames found in it
  std::vector<std::string> skipped;  // frame files left out: not one raw frame long
  bool unreadable = false;           // some of the directory could not be read
  bool paced = false;                // takes the bus time of a full-speed device
  std::string controlSocket;         // where it takes the control records (Linux), if anywhere
  std::string controlError;          // why it takes none there, when it cannot
  std::string trace;                 // the trace replayed, if one is
  std::string traceError;            // why it was refused, empty when it was not
  std::string record;                // the trace file recorded into (FPSENSOR_RECORD)
  std::string recordError;           // why recording could not start, empty when it did
};

// Reads the variables and, when they ask for it, installs the simulator process-wide. Only the
// first call looks; later calls return what it did. A frame directory that holds no usable frame
// attaches no device, so the host sees "device not found" rather than black images.
const EnvironmentSimulatorStatus& StartEnvironmentSimulator();

// Removes the simulator that StartEnvironmentSimulator installed, if any: the module's unload
// calls it after the leftover sensor objects are destroyed, which still use it.
void StopEnvironmentSimulator();

}  // namespace fpsensor::sim
