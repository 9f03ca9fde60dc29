// fpsensor list: the attached devices with their stored text, as lines or as one JSON array.
#include <cstdio>

#include "tools/cli.h"
#include "tools/exit_status.h"
#include "tools/json_text.h"

namespace fpsensor::tool {
namespace {

int Run(const Options& o, ISensor& sensor) {
  std::int32_t count = 0;
  DeviceEntry* list = nullptr;
  sensor.EnumerateDevices(&count, &list);  // always 0
  if (list == nullptr || count < 0) {
    count = 0;
  }
  if (o.json) {
    std::printf("[");
    for (std::int32_t i = 0; i < count; ++i) {
      std::printf("%s{\"deviceIndex\":%u,\"storedText\":%s}", i == 0 ? "" : ",",
                  static_cast<unsigned>(list[i].deviceIndex),
                  JsonString(Text(list[i].storedText, sizeof list[i].storedText)).c_str());
    }
    std::printf("]\n");
  } else {
    for (std::int32_t i = 0; i < count; ++i) {
      std::printf("%u  %s\n", static_cast<unsigned>(list[i].deviceIndex),
                  Text(list[i].storedText, sizeof list[i].storedText).c_str());
    }
  }
  // None is an answer, not a failure; but say what to do about it.
  if (count == 0) {
    std::fprintf(stderr, "fpsensor: no device attached%s%s\n", o.simulated ? "" : "; ",
                 o.simulated ? "" : SimulatorHint());
  }
  return kExitOk;
}

}  // namespace

const Command kListCommand = {
    "list",
    "the attached devices: index and stored text",
    "list [--json]",
    "  --json               print them as one JSON array of objects (text in UTF-8)\n",
    kJsonOptions,
    NoDefaults,
    ApplyJson,
    NoArguments,
    false,
    Run};

}  // namespace fpsensor::tool
