// What both platforms' hosts decide alike: whether to ask the library for the simulated sensor,
// and whether a directory of recorded frames holds anything it can replay.
#include "tools/host.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "tools/exit_status.h"

namespace fpsensor::tool {
namespace {

namespace fs = std::filesystem;

bool AsksForSimulator(const std::optional<std::string>& value) {
  return value && !value->empty() && *value != "0";
}

}  // namespace

SimulatorRequest ChooseSimulator(const HostOptions& options,
                                 const std::optional<std::string>& simulator,
                                 const std::optional<std::string>& finger) {
  SimulatorRequest request;
  request.simulated = options.simulate || AsksForSimulator(simulator);
  request.fromEnvironment = !options.simulate && request.simulated;
  if (!request.simulated) {
    return request;
  }
  // Frames given here win; else a choice already in the environment is kept.
  if (!options.frames.empty()) {
    request.choice = options.frames;
  } else if (AsksForSimulator(simulator)) {
    request.choice = *simulator;
  } else {
    request.choice = "1";
  }
  request.changesSimulator = simulator != request.choice;
  if (options.fingerOn) {
    // The library shows the finger unless the variable says "off".
    const bool fingerNow = !finger || *finger != "off";
    request.finger = *options.fingerOn ? "on" : "off";
    request.changesFinger = fingerNow != *options.fingerOn;
  }
  if (request.choice != "1") {
    request.frames = request.choice;
  }
  return request;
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
