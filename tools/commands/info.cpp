// fpsensor info: the device information records, as text or as one JSON object.
#include <cstdio>

#include "tools/cli.h"
#include "tools/exit_status.h"
#include "tools/json_text.h"

namespace fpsensor::tool {
namespace {

int Run(const Options& o, ISensor& sensor) {
  SensorInfo info = {};
  std::int32_t r = sensor.GetDeviceInfo(&info);
  if (r != kResultOk) {
    // Both records are read before anything is printed, so a failure in either leaves stdout empty
    // instead of holding half an answer.
    return Fail(o, "reading the device information", r);
  }
  SensorInfoEx ex = {};
  r = sensor.GetInfo(2, &ex);
  if (r != kResultOk) {
    return Fail(o, "reading the extended information", r);
  }
  // Text ends at the array's size when the field holds no zero byte, where printing the array
  // itself with %s would run on past it.
  const std::string text = Text(ex.storedText, sizeof ex.storedText);
  const unsigned release = ex.releaseNumber;
  if (o.json) {
    // The format puts no quotes around the %s of storedText, so JsonString has to deliver a
    // complete JSON string. The casts match each argument to its %u or %d, which printf cannot
    // check. The release number goes out as a plain decimal here: 0x0110 appears as 272.
    std::printf(
        "{\"sensorInfo\":{\"deviceCode\":%u,\"width\":%d,\"height\":%d,\"contrast\":%d,"
        "\"brightness\":%d,\"gain\":%d},\"sensorInfoEx\":{\"deviceIndex\":%u,\"storedText\":%s,"
        "\"width\":%d,\"height\":%d,\"contrast\":%d,\"brightness\":%d,\"gain\":%d,"
        "\"fixed500\":%u,\"releaseNumber\":%u}}\n",
        static_cast<unsigned>(info.deviceCode), static_cast<int>(info.width),
        static_cast<int>(info.height), static_cast<int>(info.contrast),
        static_cast<int>(info.brightness), static_cast<int>(info.gain),
        static_cast<unsigned>(ex.deviceIndex), JsonString(text).c_str(), static_cast<int>(ex.width),
        static_cast<int>(ex.height), static_cast<int>(ex.contrast), static_cast<int>(ex.brightness),
        static_cast<int>(ex.gain), static_cast<unsigned>(ex.fixed500), release);
    return kExitOk;
  }
  // Index, stored text and release number come from the extended record, the rest from the first
  // one. The release is split into its high and low bytes and shown in hexadecimal, the low byte
  // padded to two digits: 0x0105 prints as 1.05, not 1.5.
  std::printf(
      "device index:    %u\n"
      "stored text:     %s\n"
      "image size:      %d x %d\n"
      "brightness:      %d\n"
      "contrast:        %d\n"
      "gain:            %d\n"
      "release number:  %x.%02x\n"
      "device code:     %u\n",
      static_cast<unsigned>(ex.deviceIndex), text.c_str(), static_cast<int>(info.width),
      static_cast<int>(info.height), static_cast<int>(info.brightness),
      static_cast<int>(info.contrast), static_cast<int>(info.gain), release >> 8, release & 0xFF,
      static_cast<unsigned>(info.deviceCode));
  return kExitOk;
}

}  // namespace

const Command kInfoCommand = {
    "info",
    "device information (SensorInfo and SensorInfoEx)",
    "info [--json]",
    "  --json               print it as one JSON object (text in UTF-8)\n",
    kJsonOptions,
    NoDefaults,
    ApplyJson,
    NoArguments,
    true,
    Run};

}  // namespace fpsensor::tool
