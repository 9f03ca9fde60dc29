// What both platforms' hosts decide alike: whether to ask the library for the simulated sensor,
// a replay or a recording, and whether what it is asked to read is there to be read.
#include "tools/host.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools/exit_status.h"
#include "trace/trace_format.h"

namespace fpsensor::tool {
namespace {

namespace fs = std::filesystem;

bool AsksForSimulator(const std::optional<std::string>& value) {
  return value && !value->empty() && *value != "0";
}

}  // namespace

SimulatorRequest ChooseSimulator(const HostOptions& options, const VariableLookup& variable) {
  SimulatorRequest request;
  const std::optional<std::string> simulator = variable(kSimulatorVariable);
  const auto ask = [&request, &variable](const char* name, const std::string& value) {
    if (variable(name) != value) {
      request.changes.emplace_back(name, value);
    }
  };
  request.record = options.record.empty() ? variable(kRecordVariable).value_or("") : options.record;
  if (!options.record.empty()) {
    // With a sensor attached too: the library records whichever port it uses.
    ask(kRecordVariable, options.record);
  }
  // A replay stands in for the device just as the simulated sensor does.
  const bool replay = !options.replay.empty();
  request.simulated = replay || options.simulate || AsksForSimulator(simulator);
  request.fromEnvironment = !replay && !options.simulate && request.simulated;
  if (!request.simulated) {
    return request;
  }
  // A trace or frames given here win; else a choice already in the environment is kept.
  if (replay) {
    request.choice = kTraceChoicePrefix + options.replay;
    ask(kReplayTimingVariable, options.replayFast ? "fast" : "recorded");
  } else if (!options.frames.empty()) {
    request.choice = options.frames;
  } else if (AsksForSimulator(simulator)) {
    request.choice = *simulator;
  } else {
    request.choice = "1";
  }
  ask(kSimulatorVariable, request.choice);
  if (options.fingerOn) {
    // The library shows the finger unless the variable says "off".
    const std::optional<std::string> finger = variable(kSimulatorFingerVariable);
    const bool fingerNow = !finger || *finger != "off";
    if (fingerNow != *options.fingerOn) {
      request.changes.emplace_back(kSimulatorFingerVariable, *options.fingerOn ? "on" : "off");
    }
  }
  const std::string_view prefix = kTraceChoicePrefix;
  if (request.choice.starts_with(prefix)) {
    request.trace = request.choice.substr(prefix.size());
  } else if (request.choice != "1") {
    request.frames = request.choice;
  }
  return request;
}

bool CheckSimulatorRequest(const SimulatorRequest& request, HostError* error) {
  if (!request.trace.empty()) {
    // The library would refuse it too, but then only as a sensor that is not there.
    const trace::ParseResult loaded = trace::LoadTraceFile(request.trace);
    if (!loaded.ok) {
      *error = {"trace " + request.trace + " refused: " + loaded.error, kExitData};
      return false;
    }
  }
  if (!request.record.empty()) {
    // Opened to append, so a recording already under way keeps what it wrote; the library
    // writes the file anew when it loads.
    errno = 0;
    std::FILE* file = std::fopen(request.record.c_str(), "ab");
    if (file == nullptr) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): the program has no other thread yet
      const char* why = errno != 0 ? std::strerror(errno) : "cannot be opened";
      *error = {"cannot record into " + request.record + ": " + why, kExitIo};
      return false;
    }
    std::fclose(file);
  }
  return true;
}

bool AnnounceSimulator(const SimulatorRequest& request, HostError* error) {
  if (!request.trace.empty()) {
    std::fprintf(stderr, "fpsensor: answering from the trace %s\n", request.trace.c_str());
  } else if (request.fromEnvironment) {
    std::fprintf(stderr, "fpsensor: %s is set: using the simulated sensor\n", kSimulatorVariable);
  }
  return request.frames.empty() || CheckFrameDirectory(request.frames, error);
}

bool CheckFrameDirectory(const std::string& directory, HostError* error) {
  std::error_code failed;
  std::vector<fs::path> files;
  fs::directory_iterator it(fs::path(directory), failed);
  bool unreadable = static_cast<bool>(failed);
  for (; !failed && it != fs::directory_iterator(); it.increment(failed)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError)) {
      files.push_back(it->path());
    }
  }
  unreadable = unreadable || static_cast<bool>(failed);
  // The simulated sensor takes them in name order; its notes come in the same order.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  std::size_t frames = 0;
  for (const fs::path& file : files) {
    std::error_code sizeError;
    const std::uintmax_t size = fs::file_size(file, sizeError);
    if (sizeError || !std::ifstream(file, std::ios::binary)) {
      unreadable = true;
    } else if (size != kRawFrameBytes) {
      std::fprintf(stderr, "fpsensor: left out %s: not %zu bytes\n", file.string().c_str(),
                   kRawFrameBytes);
    } else {
      ++frames;
    }
  }
  // Looked at here, so an unusable directory fails now rather than as "device not found".
  if (unreadable) {
    *error = {"cannot read the frames in " + directory, kExitIo};
    return false;
  }
  if (frames == 0) {
    *error = {"no frame files of " + std::to_string(kRawFrameBytes) + " bytes in " + directory,
              kExitUsage};
    return false;
  }
  return true;
}

}  // namespace fpsensor::tool
