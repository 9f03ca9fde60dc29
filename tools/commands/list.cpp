// fpsensor list: the attached devices with their stored text.
#include <cstdio>

#include "tools/cli.h"
#include "tools/exit_status.h"

namespace fpsensor::tool {
namespace {

int Run(const Options& /*o*/, ISensor& sensor) {
  std::int32_t count = 0;
  DeviceEntry* list = nullptr;
  sensor.EnumerateDevices(&count, &list);  // always 0
  if (count == 0 || list == nullptr) {
    std::fprintf(stderr, "fpsensor: no device attached\n");
    return kExitOk;
  }
  for (std::int32_t i = 0; i < count; ++i) {
    std::printf("%u  %s\n", static_cast<unsigned>(list[i].deviceIndex),
                Text(list[i].storedText, sizeof list[i].storedText).c_str());
  }
  return kExitOk;
}

}  // namespace

const Command kListCommand = {"list",    "the attached devices: index and stored text",
                              "list",    "",
                              {},        NoDefaults,
                              NoOptions, NoArguments,
                              false,     Run};

}  // namespace fpsensor::tool
