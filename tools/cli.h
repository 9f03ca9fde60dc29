// What the commands of the fpsensor program share: the parsed command line, the table entry
// each command gives (its options, help and run together) and the helpers they all use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fpsensor.h"
#include "tools/host.h"

namespace fpsensor::tool {

inline constexpr int kWidth = 260;
inline constexpr int kHeight = 300;
inline constexpr std::uint32_t kMaxLevel = 100;
// The exit status after Ctrl-C, SIGTERM or the console's closing, as a shell reports a SIGINT.
inline constexpr int kExitInterrupted = 130;

struct Options {
  std::string_view command;
  std::vector<std::string> arguments;
  bool help = false;
  bool version = false;
  std::uint32_t device = AnyDevice;
  HostOptions host;
  bool simulated = false;  // the library uses the simulated sensor, asked for by options or not
  // info, list
  bool json = false;
  // capture
  std::string out;
  std::uint32_t timeoutMs = 0;
  std::uint32_t quality = 0;
  bool single = false;
  // monitor
  std::uint32_t seconds = 0;
  std::uint32_t count = 0;
  // set
  std::optional<std::uint32_t> brightness;
  std::optional<std::uint32_t> contrast;
  std::optional<std::uint32_t> gain;
};

struct OptionSpec {
  const char* name;
  bool takesValue;
};

struct Command {
  const char* name;
  const char* summary;
  const char* usage;  // after "fpsensor ", one line for each form
  const char* help;   // the command's own options, one per line, or ""
  std::span<const OptionSpec> options;
  // Sets the command's defaults before any option is applied.
  void (*defaults)(Options& o);
  // Applies one of the command's own options; false with *error set on a bad value.
  bool (*apply)(Options& o, std::string_view name, const std::string& value, std::string* error);
  // Checks the arguments and the options together once all are applied.
  bool (*check)(Options& o, std::string* error);
  // Whether the command opens the device before it runs.
  bool opensDevice;
  int (*run)(const Options& o, ISensor& sensor);
};

extern const Command kListCommand;
extern const Command kInfoCommand;
extern const Command kCaptureCommand;
extern const Command kMonitorCommand;
extern const Command kCalibrateCommand;
extern const Command kSetCommand;
extern const Command kGetCommand;
extern const Command kStringsCommand;
extern const Command kTraceCommand;
// The trace commands read a file and need neither the library nor a sensor.
int RunTraceCommand(const Options& o);

const char* ResultMeaning(std::int32_t code);
// A whole number from low to high, decimal digits only.
bool ParseNumber(const std::string& text, std::uint32_t low, std::uint32_t high,
                 std::uint32_t* value);
// Sets *out from value, or *error naming the option and the range.
bool NumberOption(std::string_view name, const std::string& value, std::uint32_t low,
                  std::uint32_t high, std::uint32_t* out, std::string* error);
// Reports a library failure in one line and gives the status to exit with.
int Fail(const Options& o, const char* what, std::int32_t code);
// How to ask for the simulated sensor, for where no sensor was found and it was not asked for.
// The tool never uses it by itself: a synthetic print must not pass for a real one.
const char* SimulatorHint();
// The text before the first zero byte, at most size bytes.
std::string Text(const std::uint8_t* bytes, std::size_t size);
// Says "interrupted" and gives the status to exit with.
int ReportInterrupted();
// Prints brightness, (contrast,) gain as the object holds them.
int PrintParameters(const Options& o, ISensor& sensor, bool withContrast);

// The options of a command whose only one is --json (info, list).
extern const OptionSpec kJsonOptions[1];
bool ApplyJson(Options& o, std::string_view name, const std::string& value, std::string* error);

// Command defaults and checks that have nothing to do.
void NoDefaults(Options& o);
bool NoOptions(Options& o, std::string_view name, const std::string& value, std::string* error);
bool NoArguments(Options& o, std::string* error);

}  // namespace fpsensor::tool
