// The trace half of the environment variables, started and stopped with the simulator:
//   FPSENSOR_SIMULATOR=trace:FILE    the devices of a recorded trace answer instead of the driver;
//   FPSENSOR_REPLAY_TIMING=fast      its answers come at once rather than after the time each
//                                    recorded call took;
//   FPSENSOR_REPLAY_REPORT=FILE      a replay that diverges also says so at the end of FILE,
//                                    for hosts whose stderr nobody reads;
//   FPSENSOR_RECORD=FILE             every call to the driver port in use (the system's, the
//                                    simulator or a replay) is also written to FILE.
#pragma once

#include <string>
#include <string_view>

#include "sim/environment_simulator.h"

namespace fpsensor::sim {

inline constexpr char kRecordVariable[] = "FPSENSOR_RECORD";
inline constexpr char kReplayTimingVariable[] = "FPSENSOR_REPLAY_TIMING";
inline constexpr char kReplayReportVariable[] = "FPSENSOR_REPLAY_REPORT";
inline constexpr std::string_view kTraceChoicePrefix = "trace:";

inline bool IsTraceChoice(std::string_view choice) {
  return choice.substr(0, kTraceChoicePrefix.size()) == kTraceChoicePrefix;
}

// Installs the replay of the trace that the choice names. A trace that cannot be used is
// refused with a message on stderr, and then no device answers at all.
void StartReplay(std::string_view choice, EnvironmentSimulatorStatus& status);
// Wraps the port in use in a recording one when FPSENSOR_RECORD asks for it.
void StartRecording(EnvironmentSimulatorStatus& status);
// Removes and ends both, the recording first.
void StopTraceEnvironment();

}  // namespace fpsensor::sim
