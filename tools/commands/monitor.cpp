// fpsensor monitor: each finger-on and finger-off message with a time stamp.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "tools/cli.h"
#include "tools/exit_status.h"
#include "tools/host.h"

namespace fpsensor::tool {
namespace {

constexpr OptionSpec kOptions[] = {{"--seconds", true}, {"--count", true}};

bool Apply(Options& o, std::string_view name, const std::string& value, std::string* error) {
  if (name == "--seconds") {
    // Zero is accepted and equals the field's default, so "--seconds 0" behaves as if the option
    // were left out.
    return NumberOption(name, value, 0, 86400, &o.seconds, error);
  }
  return NumberOption(name, value, 0, 1000000, &o.count, error);  // --count
}

void Report(bool on, const SensorInfoEx* info) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same reading of the clock as the seconds: 1700000000123 ms since the epoch
  // leaves 123.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // Stays an empty string if the local time cannot be had; the message is then still printed,
  // without its date.
  char stamp[32] = "";
  const std::tm* local = std::localtime(&seconds);  // NOLINT(concurrency-mt-unsafe): one thread
  if (local != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", local);
  }
  std::printf("%s.%03lld  finger %s  (device %u)\n", stamp, static_cast<long long>(ms),
              on ? "on" : "off", info != nullptr ? static_cast<unsigned>(info->deviceIndex) : 0u);
  // Output to a pipe or file is normally block buffered, so without this a reader would see
  // messages late and in bursts.
  std::fflush(stdout);
}

int Run(const Options& o, ISensor& sensor) {
  const std::int32_t r = RunMonitor(sensor, o.seconds, o.count, Report);
  // A failed start is reported even if an interrupt came too; reaching the time or count limit
  // ends with kExitOk.
  if (r != kResultOk) {
    return Fail(o, "starting the finger monitor", r);
  }
  if (Interrupted()) {
    return ReportInterrupted();
  }
  return kExitOk;
}

}  // namespace

const Command kMonitorCommand = {
    "monitor",
    "print each finger-on and finger-off message with a time stamp",
    "monitor [--seconds N] [--count N]",
    "  --seconds N          stop after N seconds (default: run until interrupted)\n"
    "  --count N            stop after N messages\n",
    kOptions,
    NoDefaults,
    Apply,
    NoArguments,
    true,
    Run};

}  // namespace fpsensor::tool
