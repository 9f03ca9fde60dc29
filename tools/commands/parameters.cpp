// fpsensor calibrate, set and get: the imaging parameters.
#include <cstdio>

#include "tools/cli.h"
#include "tools/exit_status.h"
#include "tools/host.h"

namespace fpsensor::tool {
namespace {

int RunCalibrate(const Options& o, ISensor& sensor) {
  // One library call: an interrupt during it is acted on once it returns.
  const std::int32_t r = sensor.CalibrateExposure();
  // Tested before r, so an interrupt decides the exit status whether the calibration succeeded or
  // failed, and no values are printed.
  if (Interrupted()) {
    return ReportInterrupted();
  }
  if (r != kResultOk) {
    const int status = Fail(o, "calibrating", r);
    // Nothing was measured, so the library kept what it had; say so, lest the old pair be taken
    // for a calibrated one.
    std::fprintf(stderr,
                 "fpsensor: calibrate: no frame could be measured; brightness and gain are left "
                 "as they were\n");
    return status;
  }
  // Contrast is left out because this command reports only the pair it chooses, brightness and
  // gain.
  return PrintParameters(o, sensor, false);
}

constexpr OptionSpec kSetOptions[] = {
    {"--brightness", true},
    {"--contrast", true},
    {"--gain", true},
};

bool ApplySet(Options& o, std::string_view name, const std::string& value, std::string* error) {
  // The number is parsed into a local first, so the optional in o becomes set only when the value
  // was accepted.
  std::uint32_t v = 0;
  // Gain has its own range of 1 to 2, while the other two options share 0 to 100. "--contrast 40"
  // skips this branch, passes the range test below and, not being --brightness, lands in
  // o.contrast.
  if (name == "--gain") {
    if (!NumberOption(name, value, 1, 2, &v, error)) {
      return false;
    }
    o.gain = v;
    return true;
  }
  if (!NumberOption(name, value, 0, kMaxLevel, &v, error)) {
    return false;
  }
  (name == "--brightness" ? o.brightness : o.contrast) = v;
  return true;
}

bool CheckSet(Options& o, std::string* error) {
  if (!NoArguments(o, error)) {
    return false;
  }
  // This asks whether an option was given, not whether it is non-zero, so "--brightness 0" alone
  // is enough.
  if (!o.brightness && !o.contrast && !o.gain) {
    *error = "set needs --brightness, --contrast or --gain";
    return false;
  }
  return true;
}

int RunSet(const Options& o, ISensor& sensor) {
  // The gain first: the exposure that a brightness gives depends on it.
  if (o.gain) {
    // Each parameter is a separate library call and the first failure ends the command. Nothing is
    // rolled back: if the gain is accepted and the brightness then refused, the new gain is not
    // undone here.
    const std::int32_t r = sensor.SetGain(static_cast<std::int32_t>(*o.gain));
    if (r != kResultOk) {
      return Fail(o, "setting the gain", r);
    }
  }
  if (o.brightness) {
    const std::int32_t r = sensor.SetBrightness(*o.brightness);
    if (r != kResultOk) {
      return Fail(o, "setting the brightness", r);
    }
  }
  if (o.contrast) {
    const std::int32_t r = sensor.SetContrast(*o.contrast);
    if (r != kResultOk) {
      return Fail(o, "setting the contrast", r);
    }
  }
  // The values are read back from the sensor object instead of echoed from o, so parameters that
  // were not given are shown as well.
  return PrintParameters(o, sensor, true);
}

int RunGet(const Options& o, ISensor& sensor) {
  return PrintParameters(o, sensor, true);
}

}  // namespace

// The empty option table goes with NoOptions and NoArguments, so anything extra on the command
// line is refused before the run.
const Command kCalibrateCommand = {
    "calibrate", "choose brightness and gain automatically and print them",
    "calibrate", "",
    {},          NoDefaults,
    NoOptions,   NoArguments,
    true,        RunCalibrate};

const Command kSetCommand = {
    "set",
    "set the imaging parameters; the library keeps them in its settings file",
    "set [--brightness B] [--contrast C] [--gain G]",
    "  --brightness B       0 to 100\n"
    "  --contrast C         0 to 100\n"
    "  --gain G             1 or 2\n",
    kSetOptions,
    NoDefaults,
    ApplySet,
    CheckSet,
    true,
    RunSet};

const Command kGetCommand = {"get",     "print brightness, contrast and gain",
                             "get",     "",
                             {},        NoDefaults,
                             NoOptions, NoArguments,
                             true,      RunGet};

}  // namespace fpsensor::tool
