// fpsensor: the command-line host of the sensor library. It uses the library only as any host
// does: CreateISensor, the ISensor slots and DestroyISensor.
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fpsensor.h"
#include "tools/exit_status.h"
#include "tools/host.h"
#include "tools/image_file.h"

namespace fpsensor::tool {
namespace {

constexpr int kWidth = 260;
constexpr int kHeight = 300;
constexpr std::uint32_t kDefaultTimeoutMs = 10000;
constexpr std::uint32_t kDefaultQuality = 50;  // the threshold GetImageEx applies itself
constexpr std::uint32_t kMaxLevel = 100;
constexpr std::uint32_t kTextBuffer = 52;  // the library never writes more text than this
#ifdef FPSENSOR_TOOL_PNG
constexpr char kDefaultOut[] = "fingerprint.png";
#else
constexpr char kDefaultOut[] = "fingerprint.pgm";
#endif

const char* ResultMeaning(std::int32_t code) {
  switch (code) {
    case kResultOk:
      return "success";
    case kResultCannotCreate:
      return "cannot create the object, or the sensor refused its set-up";
    case kResultFailed:
      return "general failure";
    case kResultBadArgument:
      return "bad argument";
    case kResultNotSupported:
      return "not supported";
    case kResultNoDevice:
      return "no device answered, or the frame transfer failed";
    case kResultSamplingError:
      return "sampling error";
    case kResultTimeout:
      return "time-out";
    case kResultDeviceNotFound:
      return "device not found";
    case kResultNoFinger:
      return "no finger on the sensor";
    case kResultNoBandwidth:
      return "not enough USB bandwidth";
    case kResultBusy:
      return "device used by another process";
    case kResultForeignVendor:
      return "device of another vendor";
    case kResultUnsupportedInfo:
      return "unsupported information type";
    default:
      return "unknown result";
  }
}

// --- Commands and their options --------------------------------------------------------------

struct Command {
  const char* name;
  const char* summary;
  const char* usage;    // after "fpsensor "
  const char* options;  // the command's own options, one per line, or ""
};

constexpr Command kCommands[] = {
    {"list", "the attached devices: index and stored text", "list", ""},
    {"info", "device information (SensorInfo and SensorInfoEx)", "info [--json]",
     "  --json               print it as one JSON object\n"},
    {"capture", "capture a fingerprint image into a PNG or PGM file",
     "capture [--out FILE] [--timeout MS] [--quality Q] [--single]",
     "  --out FILE           the image file; .png or .pgm picks the format (default "
     "fingerprint.png,\n"
     "                       .pgm on Windows)\n"
     "  --timeout MS         how long to wait for a finger and a good frame (default 10000)\n"
     "  --quality Q          the quality a frame must reach, 0 to 100 (default 50)\n"
     "  --single             take one frame at once instead (no quality threshold)\n"},
    {"monitor", "print each finger-on and finger-off message with a time stamp",
     "monitor [--seconds N] [--count N]",
     "  --seconds N          stop after N seconds (default: run until interrupted)\n"
     "  --count N            stop after N messages\n"},
    {"calibrate", "choose brightness and gain automatically and print them", "calibrate", ""},
    {"set", "set the imaging parameters; the library keeps them in its settings file",
     "set [--brightness B] [--contrast C] [--gain G]",
     "  --brightness B       0 to 100\n"
     "  --contrast C         0 to 100\n"
     "  --gain G             1 or 2\n"},
    {"get", "print brightness, contrast and gain", "get", ""},
    {"strings", "read or write a stored string (TYPE 0, 1 or 2)",
     "strings get TYPE | strings set TYPE TEXT",
     "  TYPE 0 and 1 hold 25 characters, TYPE 2 holds 20; its first 15 name the device\n"},
};

constexpr char kCommonOptions[] =
    "Options for every command:\n"
    "  --device N           device index 0 to 9 (default: search the attached devices)\n"
    "  --simulate           use the built-in simulated sensor (Linux: always, the default)\n"
    "  --sim-finger on|off  simulated sensor: a finger on it or not (default on)\n"
    "  --sim-frames DIR     simulated sensor: replay the raw frames in DIR (each file 121344\n"
    "                       bytes, in name order, round and round)\n"
    "  --settings-dir DIR   simulated sensor: where the settings file lives (default\n"
    "                       $XDG_STATE_HOME/fpsensor or ~/.local/state/fpsensor)\n"
    "  --help               this text\n";

constexpr char kExitText[] =
    "Exit status: 0 on success; the library's result code when it reports a failure (54\n"
    "time-out, 55 device not found, ...); 64 bad arguments; 69 library not loaded; 74 file\n"
    "not written.\n";

void PrintProgramHelp() {
  std::printf("Usage: fpsensor [OPTIONS] COMMAND [ARGS]\n\nCommands:\n");
  for (const Command& c : kCommands) {
    std::printf("  %-10s %s\n", c.name, c.summary);
  }
  std::printf("\n%s\n%s\"fpsensor COMMAND --help\" describes a command.\n", kCommonOptions,
              kExitText);
}

void PrintCommandHelp(const Command& c) {
  std::printf("Usage: fpsensor %s\n\n%s.\n", c.usage, c.summary);
  if (c.options[0] != '\0') {
    std::printf("\n%s", c.options);
  }
  std::printf("\n%s\n%s", kCommonOptions, kExitText);
}

const Command* FindCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (name == c.name) {
      return &c;
    }
  }
  return nullptr;
}

struct OptionSpec {
  const char* name;
  bool takesValue;
  const char* command;  // the one command it belongs to; null for the common options
};

constexpr OptionSpec kOptions[] = {
    {"--device", true, nullptr},       {"--simulate", false, nullptr},
    {"--sim-finger", true, nullptr},   {"--sim-frames", true, nullptr},
    {"--settings-dir", true, nullptr}, {"--json", false, "info"},
    {"--out", true, "capture"},        {"--timeout", true, "capture"},
    {"--quality", true, "capture"},    {"--single", false, "capture"},
    {"--seconds", true, "monitor"},    {"--count", true, "monitor"},
    {"--brightness", true, "set"},     {"--contrast", true, "set"},
    {"--gain", true, "set"},
};

struct Options {
  const Command* command = nullptr;
  std::vector<std::string> arguments;
  bool help = false;
  std::uint32_t device = AnyDevice;
  HostOptions host;
  bool json = false;
  std::string out = kDefaultOut;
  std::uint32_t timeoutMs = kDefaultTimeoutMs;
  std::uint32_t quality = kDefaultQuality;
  bool single = false;
  std::uint32_t seconds = 0;
  std::uint32_t count = 0;
  std::optional<std::uint32_t> brightness;
  std::optional<std::uint32_t> contrast;
  std::optional<std::uint32_t> gain;
};

bool ParseNumber(const std::string& text, std::uint32_t low, std::uint32_t high,
                 std::uint32_t* value) {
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
  if (n < low || n > high) {
    return false;
  }
  *value = static_cast<std::uint32_t>(n);
  return true;
}

// Applies one option with its value; false with *error set when the value is not acceptable.
bool ApplyOption(Options& o, std::string_view name, const std::string& value, std::string* error) {
  auto number = [&](std::uint32_t low, std::uint32_t high, std::uint32_t* out) {
    if (ParseNumber(value, low, high, out)) {
      return true;
    }
    *error = std::string(name) + " needs a whole number from " + std::to_string(low) + " to " +
             std::to_string(high) + ", not \"" + value + "\"";
    return false;
  };
  auto optionalNumber = [&](std::uint32_t low, std::uint32_t high,
                            std::optional<std::uint32_t>* out) {
    std::uint32_t v = 0;
    if (!number(low, high, &v)) {
      return false;
    }
    *out = v;
    return true;
  };
  if (name == "--device") {
    return number(0, 9, &o.device);
  }
  if (name == "--simulate") {
    o.host.simulate = true;
    return true;
  }
  if (name == "--sim-finger") {
    o.host.simulation = true;
    if (value != "on" && value != "off") {
      *error = "--sim-finger takes on or off, not \"" + value + "\"";
      return false;
    }
    o.host.fingerOn = value == "on";
    return true;
  }
  if (name == "--sim-frames" || name == "--settings-dir" || name == "--out") {
    if (value.empty()) {
      *error = std::string(name) + " needs a non-empty value";
      return false;
    }
    if (name == "--out") {
      o.out = value;
    } else {
      o.host.simulation = true;
      (name == "--sim-frames" ? o.host.frames : o.host.settingsDir) = value;
    }
    return true;
  }
  if (name == "--json") {
    o.json = true;
    return true;
  }
  if (name == "--single") {
    o.single = true;
    return true;
  }
  if (name == "--timeout") {
    return number(0, 0xFFFFFFFFu, &o.timeoutMs);
  }
  if (name == "--quality") {
    return number(0, kMaxLevel, &o.quality);
  }
  if (name == "--seconds") {
    return number(0, 86400, &o.seconds);
  }
  if (name == "--count") {
    return number(0, 1000000, &o.count);
  }
  if (name == "--brightness") {
    return optionalNumber(0, kMaxLevel, &o.brightness);
  }
  if (name == "--contrast") {
    return optionalNumber(0, kMaxLevel, &o.contrast);
  }
  return optionalNumber(1, 2, &o.gain);  // --gain, the last in the table
}

// Parses the command line; false with *error set on a bad one.
bool ParseArguments(int argc, char** argv, Options* o, std::string* error) {
  struct Given {
    const OptionSpec* spec;
    std::string value;
  };
  std::vector<Given> given;
  bool optionsEnded = false;
  std::string commandName;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!optionsEnded && (arg == "--help" || arg == "-h")) {
      o->help = true;
    } else if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      const std::size_t equals = arg.find('=');
      const std::string name = arg.substr(0, equals);
      const OptionSpec* spec = nullptr;
      for (const OptionSpec& s : kOptions) {
        if (name == s.name) {
          spec = &s;
        }
      }
      if (spec == nullptr) {
        *error = "unknown option " + name;
        return false;
      }
      std::string value;
      if (equals != std::string::npos) {
        if (!spec->takesValue) {
          *error = name + " takes no value";
          return false;
        }
        value = arg.substr(equals + 1);
      } else if (spec->takesValue) {
        if (i + 1 >= argc) {
          *error = name + " needs a value";
          return false;
        }
        value = argv[++i];
      }
      given.push_back({spec, value});
    } else if (commandName.empty()) {
      commandName = arg;
    } else {
      o->arguments.push_back(arg);
    }
  }
  if (commandName.empty()) {
    if (o->help) {
      return true;
    }
    *error = "no command given";
    return false;
  }
  o->command = FindCommand(commandName);
  if (o->command == nullptr) {
    *error = "unknown command \"" + commandName + "\"";
    return false;
  }
  if (o->help) {
    return true;
  }
  for (const Given& g : given) {
    if (g.spec->command != nullptr && std::strcmp(g.spec->command, o->command->name) != 0) {
      *error = std::string(g.spec->name) + " is not an option of " + o->command->name;
      return false;
    }
    if (!ApplyOption(*o, g.spec->name, g.value, error)) {
      return false;
    }
  }
  const std::string_view command = o->command->name;
  const std::size_t n = o->arguments.size();
  if (command == "strings") {
    const bool get = n == 2 && o->arguments[0] == "get";
    const bool set = n == 3 && o->arguments[0] == "set";
    std::uint32_t type = 0;
    if (!get && !set) {
      *error = "strings takes \"get TYPE\" or \"set TYPE TEXT\"";
      return false;
    }
    if (!ParseNumber(o->arguments[1], 0, 2, &type)) {
      *error = "string TYPE is 0, 1 or 2, not \"" + o->arguments[1] + "\"";
      return false;
    }
  } else if (n != 0) {
    *error = std::string(command) + " takes no argument \"" + o->arguments[0] + "\"";
    return false;
  }
  if (command == "set" && !o->brightness && !o->contrast && !o->gain) {
    *error = "set needs --brightness, --contrast or --gain";
    return false;
  }
  if (command == "capture") {
    const std::optional<ImageFormat> format = FormatForPath(o->out);
    if (!format) {
      *error = "--out needs a file ending in .png or .pgm: " + o->out;
      return false;
    }
    if (*format == ImageFormat::kPng && !CanWritePng()) {
      *error = "this build writes PGM only: give --out a .pgm file";
      return false;
    }
  }
  return true;
}

// --- Running the commands --------------------------------------------------------------------

// Reports a library failure in one line and gives the status to exit with.
int Fail(const Options& o, const char* what, std::int32_t code) {
  std::fprintf(stderr, "fpsensor: %s: %s: %s (%d)\n", o.command->name, what, ResultMeaning(code),
               static_cast<int>(code));
  return static_cast<int>(code);
}

std::string Text(const std::uint8_t* bytes, std::size_t size) {
  std::size_t length = 0;
  while (length < size && bytes[length] != 0) {
    ++length;
  }
  return {reinterpret_cast<const char*>(bytes), length};
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

int RunList(ISensor& sensor) {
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

int RunInfo(const Options& o, ISensor& sensor) {
  SensorInfo info = {};
  std::int32_t r = sensor.GetDeviceInfo(&info);
  if (r != kResultOk) {
    return Fail(o, "reading the device information", r);
  }
  SensorInfoEx ex = {};
  r = sensor.GetInfo(2, &ex);
  if (r != kResultOk) {
    return Fail(o, "reading the extended information", r);
  }
  const std::string text = Text(ex.storedText, sizeof ex.storedText);
  const unsigned release = ex.releaseNumber;
  if (o.json) {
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

// What the capture callback sees, and the progress line drawn from it.
struct Progress {
  bool show = false;
  std::uint32_t threshold = 0;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point drawn;
  bool framesBegan = false;
  std::uint32_t frames = 0;
  std::int32_t quality = 0;  // of the last good frame
};

std::int32_t FPSENSOR_CALL OnCaptureReport(std::uintptr_t user, CaptureStatus* status) {
  // userValue is the address handed to SetCallback.
  auto& p = *reinterpret_cast<Progress*>(user);  // NOLINT(performance-no-int-to-ptr)
  // The finger wait reports quality 0 and result 0, and so does a good frame of quality 0: until
  // a frame says otherwise, such reports count as waiting.
  const bool waiting = !p.framesBegan && status->quality == 0 && status->result == 0;
  const bool first = !waiting && !p.framesBegan;
  if (!waiting) {
    p.framesBegan = true;
    ++p.frames;
    if (status->result == kResultOk) {
      p.quality = status->quality;
    }
  }
  const auto now = std::chrono::steady_clock::now();
  // The wait reports without pause: redraw at most ten times a second.
  if (p.show && (first || now - p.drawn >= std::chrono::milliseconds(100))) {
    p.drawn = now;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - p.start).count();
    if (waiting) {
      std::fprintf(stderr, "\rno finger or no usable frame yet... %lld.%01lld s          ",
                   static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000 / 100));
    } else if (status->result != kResultOk) {
      std::fprintf(stderr, "\rframe %u: %s (%d)          ", p.frames, ResultMeaning(status->result),
                   static_cast<int>(status->result));
    } else {
      std::fprintf(stderr, "\rframe %u: quality %d, need %u          ", p.frames,
                   static_cast<int>(status->quality), p.threshold);
    }
    std::fflush(stderr);
  }
  return 0;
}

int RunCapture(const Options& o, ISensor& sensor) {
  std::vector<std::uint8_t> image(static_cast<std::size_t>(kWidth) * kHeight);
  Progress progress;
  progress.show = IsTerminal(2);
  progress.threshold = o.quality;
  progress.start = std::chrono::steady_clock::now();
  std::int32_t r = kResultOk;
  if (o.single) {
    r = sensor.GetImage(image.data());
  } else {
    sensor.SetCallback(1, &OnCaptureReport, reinterpret_cast<std::uintptr_t>(&progress));
    r = o.quality == kDefaultQuality
            ? sensor.GetImageEx(image.data(), o.timeoutMs, nullptr)
            : sensor.CaptureWindow(image.data(), o.timeoutMs, nullptr, o.quality);
    sensor.SetCallback(1, nullptr, 0);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - progress.start)
                           .count();
  if (progress.show && (progress.frames > 0 || progress.drawn != decltype(progress.drawn){})) {
    std::fprintf(stderr, "\n");
  }
  if (r != kResultOk) {
    return Fail(o, "capturing", r);
  }
  std::string error;
  const ImageFormat format = *FormatForPath(o.out);
  if (!WriteImage(o.out, format, image.data(), kWidth, kHeight, &error)) {
    std::fprintf(stderr, "fpsensor: capture: cannot write %s: %s\n", o.out.c_str(), error.c_str());
    return kExitIo;
  }
  std::printf("image: %s (%d x %d, %s)\n", o.out.c_str(), kWidth, kHeight,
              format == ImageFormat::kPng ? "PNG" : "PGM");
  if (o.single) {
    std::printf("quality: not measured (single capture)\n");
  } else {
    std::printf("quality: %d\n", static_cast<int>(progress.quality));
  }
  std::printf("time: %lld ms\n", static_cast<long long>(elapsed));
  return kExitOk;
}

int RunMonitorCommand(const Options& o, ISensor& sensor) {
  const std::int32_t r =
      RunMonitor(sensor, o.seconds, o.count, [](bool on, const SensorInfoEx* info) {
        const auto now = std::chrono::system_clock::now();
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000;
        char stamp[32] = "";
        const std::tm* local = std::localtime(&seconds);
        if (local != nullptr) {
          std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", local);
        }
        std::printf("%s.%03lld  finger %s  (device %u)\n", stamp, static_cast<long long>(ms),
                    on ? "on" : "off",
                    info != nullptr ? static_cast<unsigned>(info->deviceIndex) : 0u);
        std::fflush(stdout);
      });
  if (r != kResultOk) {
    return Fail(o, "starting the finger monitor", r);
  }
  return kExitOk;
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

int RunCalibrate(const Options& o, ISensor& sensor) {
  const std::int32_t r = sensor.CalibrateExposure();
  if (r != kResultOk) {
    return Fail(o, "calibrating", r);
  }
  return PrintParameters(o, sensor, false);
}

int RunSet(const Options& o, ISensor& sensor) {
  // The gain first: the exposure that a brightness gives depends on it.
  if (o.gain) {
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
  return PrintParameters(o, sensor, true);
}

int RunStrings(const Options& o, ISensor& sensor) {
  const auto type = static_cast<std::int32_t>(std::strtol(o.arguments[1].c_str(), nullptr, 10));
  if (o.arguments[0] == "set") {
    const std::string& text = o.arguments[2];
    const std::size_t limit = type == 2 ? 20 : 25;
    const std::size_t characters = std::mbstowcs(nullptr, text.c_str(), 0);
    if (characters == static_cast<std::size_t>(-1)) {
      std::fprintf(stderr, "fpsensor: strings: the text is not valid in the current locale\n");
      return kExitUsage;
    }
    if (characters > limit) {
      std::fprintf(stderr, "fpsensor: strings: type %d holds %zu characters at most, not %zu\n",
                   static_cast<int>(type), limit, characters);
      return kExitUsage;
    }
    const std::int32_t r = sensor.WriteString(type, 0, text.c_str());
    if (r != kResultOk) {
      return Fail(o, "writing the string", r);
    }
  }
  char text[kTextBuffer + 1] = {};
  const std::int32_t r = sensor.ReadString(type, kTextBuffer, text);
  if (r != kResultOk) {
    return Fail(o, "reading the string", r);
  }
  std::printf("%s\n", text);
  return kExitOk;
}

int Run(const Options& o) {
  Host host;
  HostError hostError;
  if (!host.Start(o.host, &hostError)) {
    std::fprintf(stderr, "fpsensor: %s\n", hostError.message.c_str());
    return hostError.status;
  }
  ISensor* sensor = nullptr;
  const std::int32_t created = host.Create(&sensor);
  if (created != kResultOk || sensor == nullptr) {
    return Fail(o, "creating the sensor object", created != kResultOk ? created : 1);
  }
  const std::string_view command = o.command->name;
  int status = kExitOk;
  if (command == "list") {
    status = RunList(*sensor);
  } else {
    const std::int32_t opened = sensor->Open(o.device, 1);
    if (opened != kResultOk) {
      status = Fail(o, "opening the device", opened);
    } else if (command == "info") {
      status = RunInfo(o, *sensor);
    } else if (command == "capture") {
      status = RunCapture(o, *sensor);
    } else if (command == "monitor") {
      status = RunMonitorCommand(o, *sensor);
    } else if (command == "calibrate") {
      status = RunCalibrate(o, *sensor);
    } else if (command == "set") {
      status = RunSet(o, *sensor);
    } else if (command == "get") {
      status = PrintParameters(o, *sensor, true);
    } else {
      status = RunStrings(o, *sensor);
    }
  }
  host.Destroy(sensor);  // also saves the parameters in the settings file
  return status;
}

}  // namespace
}  // namespace fpsensor::tool

int main(int argc, char** argv) {
  using namespace fpsensor::tool;
  // Stored strings are converted in the user's locale, as the library's text calls expect.
  std::setlocale(LC_CTYPE, "");
  Options options;
  std::string error;
  if (!ParseArguments(argc, argv, &options, &error)) {
    std::fprintf(stderr, "fpsensor: %s (see fpsensor --help)\n", error.c_str());
    return kExitUsage;
  }
  if (options.help) {
    if (options.command != nullptr) {
      PrintCommandHelp(*options.command);
    } else {
      PrintProgramHelp();
    }
    return kExitOk;
  }
  return Run(options);
}
