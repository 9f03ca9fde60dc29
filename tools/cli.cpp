/*
 * Serves the command table with shared parsing, stock entries and reports. The option and argument
 * checks return false and leave a message in *error, while Fail, ReportInterrupted and
 * PrintParameters return an exit status that a command's run function can hand straight on.
 * Results go to stdout and failures to stderr, so piped output stays free of messages. Nothing
 * here keeps state between calls.
 */
#include "tools/cli.h"

#include <cstdio>

#include "sensor/result_text.h"
#include "tools/exit_status.h"

namespace fpsensor::tool {

const char* ResultMeaning(std::int32_t code) {
  return ResultText(code);
}

bool ParseNumber(const std::string& text, std::uint32_t low, std::uint32_t high,
                 std::uint32_t* value) {
  // Ten digits are enough for 4294967295, the largest 32-bit value, and even ten nines fit the
  // 64-bit sum below, so it cannot overflow. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) {
    return false;
  }
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // *value is written only after this test, so a refused number leaves the caller's default alone:
  // "260" builds up as 2, 26, 260 and fails against a high of 100.
  if (n < low || n > high) {
    return false;
  }
  *value = static_cast<std::uint32_t>(n);
  return true;
}

bool NumberOption(std::string_view name, const std::string& value, std::uint32_t low,
                  std::uint32_t high, std::uint32_t* out, std::string* error) {
  if (ParseNumber(value, low, high, out)) {
    return true;
  }
  *error = std::string(name) + " needs a whole number from " + std::to_string(low) + " to " +
           std::to_string(high) + ", not \"" + value + "\"";
  return false;
}

int Fail(const Options& o, const char* what, std::int32_t code) {
  // The command is a string_view, which promises no terminating zero, so its length is passed
  // along with the pointer.
  std::fprintf(stderr, "fpsensor: %.*s: %s: %s (%d)\n", static_cast<int>(o.command.size()),
               o.command.data(), what, ResultMeaning(code), static_cast<int>(code));
  return static_cast<int>(code);
}

const char* SimulatorHint() {
  return "to use the simulated sensor instead, add --simulate (or set FPSENSOR_SIMULATOR=1)";
}

std::string Text(const std::uint8_t* bytes, std::size_t size) {
  std::size_t length = 0;
  // The size is tested first because a field filled to its last byte has no zero to stop at.
  while (length < size && bytes[length] != 0) {
    ++length;
  }
  return {reinterpret_cast<const char*>(bytes), length};
}

int ReportInterrupted() {
  std::fprintf(stderr, "fpsensor: interrupted\n");
  return kExitInterrupted;
}

int PrintParameters(const Options& o, ISensor& sensor, bool withContrast) {
  SensorInfo info = {};
  const std::int32_t r = sensor.GetDeviceInfo(&info);
  if (r != kResultOk) {
    return Fail(o, "reading the parameters", r);
  }
  std::printf("brightness: %d\n", static_cast<int>(info.brightness));
  if (withContrast) {
    std::printf("contrast: %d\n", static_cast<int>(info.contrast));
  }
  std::printf("gain: %d\n", static_cast<int>(info.gain));
  return kExitOk;
}

const OptionSpec kJsonOptions[1] = {{"--json", false}};

bool ApplyJson(Options& o, std::string_view /*name*/, const std::string& /*value*/,
               std::string* /*error*/) {
  o.json = true;  // --json, the only option
  return true;
}

void NoDefaults(Options& /*o*/) {}

bool NoOptions(Options& /*o*/, std::string_view name, const std::string& /*value*/,
               std::string* error) {
  *error = "unexpected option " + std::string(name);
  return false;
}

bool NoArguments(Options& o, std::string* error) {
  if (!o.arguments.empty()) {
    *error = std::string(o.command) + " takes no argument \"" + o.arguments[0] + "\"";
    return false;
  }
  return true;
}

}  // namespace fpsensor::tool
